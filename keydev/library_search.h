// Where the key device library is loaded from on systems whose dynamic loader
// takes the library path from the environment. The loader's own rule reads an
// empty or relative element of that path as the current directory, and a
// build's run path can put its own folder before or after it; this decides
// one order for every build and never takes the library from the current
// directory unless that is the program's own folder.
#ifndef ORDELIN_KEYDEV_LIBRARY_SEARCH_H
#define ORDELIN_KEYDEV_LIBRARY_SEARCH_H

#include <functional>
#include <optional>
#include <string>

namespace ordelin::keydev {

struct LibrarySearchPlaces {
    std::optional<std::string> libraryPath;  // the environment's path list, if set
    std::string ownFolder;                   // the running program's folder
    std::string currentFolder;
};

// How the file system looks to the search; real or scripted for tests.
struct LibrarySearchFiles {
    std::function<bool(const std::string& path)> isFile;
    // The absolute path without links or dots; "" when it does not resolve.
    std::function<std::string(const std::string& path)> canonical;
};

struct LibraryChoice {
    enum class Kind {
        Path,          // load this full path
        SystemSearch,  // nothing found in the listed folders: the system's own search
        Refused,       // the only candidate sits in the current directory
    };
    Kind kind = Kind::SystemSearch;
    std::string path;    // Path: the file; Refused: the file not loaded
    std::string reason;  // Refused: why, for a message
};

// In order: each absolute folder of the path list, then the program's own
// folder. A candidate in the current directory is refused unless that is the
// program's folder. With nothing found, the system's search is allowed only
// when no empty or relative path element could lead it to a file there.
LibraryChoice ChooseKeyLibrary(const std::string& fileName, const LibrarySearchPlaces& places,
                               const LibrarySearchFiles& files);

// The same for this process: LD_LIBRARY_PATH, the executable's folder and the
// current directory. Only where the loader is the POSIX one.
LibraryChoice ChooseSystemKeyLibrary(const std::string& fileName);

}  // namespace ordelin::keydev

#endif  // ORDELIN_KEYDEV_LIBRARY_SEARCH_H
