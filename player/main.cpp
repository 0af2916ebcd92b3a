/*
 * Hands the arguments on and returns the result as exit status.
 */
#include "entry.h"

int main(int argc, char** argv) { return player::run_player_program(argc, argv); }
