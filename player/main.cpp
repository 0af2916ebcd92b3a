#include "entry.h"

int main(int argc, char** argv) { return player::run(argc, argv); }
