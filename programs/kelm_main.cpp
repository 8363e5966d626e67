// Kelm: compresses one file into another.
#include "programs/console.h"

int main(int argc, char** argv) { return console_main(argc, argv, ConsoleProgram{"Kelm", "Compressing", true}); }
