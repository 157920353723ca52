/*
 * Picks the library file by probing candidate folders through the caller's callbacks, touching no
 * file system itself. Absolute folders and the program's own are tried first; relative or empty
 * list elements matter only when those yield nothing. The first file found settles the result.
 * Folders are compared in canonical form, but the returned path keeps its original spelling.
 */
#include "keydev/library_search.h"

#include <vector>

namespace ordelin::keydev {

namespace {

std::vector<std::string> SplitPathList(const std::string& list) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = list.find(':', start);
        // With no further colon the count is still huge, so substr stops at the end. "/a::b" gives
        // "/a", "" and "b"; an empty list gives one empty element.
        parts.push_back(list.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

LibraryChoice Refusal(const std::string& path) {
    LibraryChoice c;
    c.kind = LibraryChoice::Kind::Refused;
    c.path = path;
    c.reason = "not loading " + path +
               ": it is found through the current directory, which is not the program's own "
               "folder";
    return c;
}

}  // namespace

LibraryChoice ChooseKeyLibrary(const std::string& fileName, const LibrarySearchPlaces& places,
                               const LibrarySearchFiles& files) {
    const std::string current = files.canonical(places.currentFolder);
    const std::string own = files.canonical(places.ownFolder);
    auto inCurrentFolder = [&](const std::string& folder) {
        const std::string f = files.canonical(folder);
        // An unresolved folder (canonical "") never matches, even when the current folder is
        // unresolved too.
        return !f.empty() && f == current && f != own;
    };

    std::vector<std::string> folders;
    std::vector<std::string> relative;  // elements the system's search reads against "."
    if (places.libraryPath) {
        for (const std::string& e : SplitPathList(*places.libraryPath)) {
            if (!e.empty() && e[0] == '/')
                folders.push_back(e);
            else
                relative.push_back(e);
        }
    }
    folders.push_back(places.ownFolder);

    for (const std::string& folder : folders) {
        if (folder.empty()) continue;
        const std::string path = Join(folder, fileName);
        if (!files.isFile(path)) continue;
        // Refusing ends the search, even if a later folder also holds the file.
        if (inCurrentFolder(folder)) return Refusal(path);
        LibraryChoice c;
        c.kind = LibraryChoice::Kind::Path;
        c.path = path;
        return c;
    }
    // With current folder "/work", element "lib" probes "/work/lib"; a hit there can only refuse,
    // never supply the path.
    for (const std::string& e : relative) {
        const std::string folder = Join(places.currentFolder, e);
        const std::string path = Join(folder, fileName);
        if (files.isFile(path) && files.canonical(folder) != own) return Refusal(path);
    }
    return {};
}

}  // namespace ordelin::keydev
