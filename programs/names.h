// The parts of a path the programs show or build on: the name within its
// folder, the folder, and the program's own name out of argument 0.
#pragma once

#include <string>

// The last part of a path: the name within its folder ("" after a final
// slash).
std::string names_base(const std::string& path);
// The folder a path lies in: "." for a bare name, "/" for one at the root.
std::string names_folder(const std::string& path);

// The name the program was started under, without its folder; `fallback`
// when there is no argument 0 or it is empty, the whole argument when it
// ends with a slash.
std::string names_program(const char* argument0, const char* fallback);

// The name of Kelm and UnKelm's usage line, cut in place out of argument 0
// as the format's programs always have: after the last backslash, else the
// last slash, else a drive's colon, and without its extension.
char* names_usage(char* argument0);
