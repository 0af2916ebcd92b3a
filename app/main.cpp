/*
 * Hands control to run_program and returns its exit code unchanged.
 */
#include "quillmoor/app/app_shell.h"

int main() { return quillmoor::app::run_program(); }
