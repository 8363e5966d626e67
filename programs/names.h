// The parts of a path the programs show or build on: the name within its
// folder, the folder, the program's own name out of argument 0, and a name
// as klm prints it.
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

// A name as klm prints it, so that no name can forge a line or steer the
// terminal: a backslash, the control bytes (below 0x20, and 0x7f) and every
// byte that is not part of valid UTF-8 or is a C1 control (U+0080 to U+009F)
// as C-style escapes: \\, \a \b \t \n \v \f \r, else three octal digits
// (\033). Any other name is printed as it is.
std::string names_shown(const std::string& name);
