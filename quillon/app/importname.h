// Names for a new ditty that must not take the place of one already in its folder.
#pragma once

#include <string>

// The path to write a second ditty to when `path` is taken: "Name (2).asf" beside it, else
// "Name (3).asf", ... the first that names nothing in the folder. Names are compared without
// regard to letter case, as the game's Windows world sees them, and a dangling link counts as
// taken. The extension is the part from the file name's last '.' (none when it has none).
std::string import_keepbothpath(const std::string& path);
