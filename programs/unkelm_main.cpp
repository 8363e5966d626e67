// UnKelm: restores the file that Kelm compressed.
#include "programs/console.h"

int main(int argc, char** argv) { return console_main(argc, argv, ConsoleProgram{"UnKelm", "Expanding", false}); }
