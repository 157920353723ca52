// Where the key library is taken from, on a scripted file system.
#include "keydev/library_search.h"

#include <gtest/gtest.h>

#include <set>

namespace ordelin::keydev {
namespace {

// Checks which library file ChooseKeyLibrary picks, using two callbacks in place of the disk.
// Listed folders come first, in order, then the program's own folder. A library reached through
// the current directory is refused, unless the own folder supplies one. When nothing is found, the
// choice is left to the system search.
const char NAME[] = "libVZ_HARD_API.so";

TEST(LibrarySearchTest, ListedFoldersThenOwnFolderNeverTheCurrentDirectory) {
    using Kind = LibraryChoice::Kind;
    // An empty or relative element in libraryPath is resolved against current. The expected path
    // is a folder with its final slash, to which NAME is added.
    struct Case {
        const char* what;
        std::optional<std::string> libraryPath;
        std::string current;
        std::set<std::string> present;  // folders holding the library
        Kind kind;
        std::string path;
    } cases[] = {
        {"own folder", std::nullopt, "/home/u", {"/opt/bin"}, Kind::Path, "/opt/bin/"},
        {"listed folder first",
         "/lib/a:/lib/b",
         "/home/u",
         {"/lib/b", "/opt/bin"},
         Kind::Path,
         "/lib/b/"},
        {"nothing: system search", "/lib/a", "/home/u", {}, Kind::SystemSearch, ""},
        {"empty element, library in cwd", ":", "/home/u", {"/home/u"}, Kind::Refused, "/home/u/"},
        {"empty element before a folder",
         "::/usr/lib",
         "/home/u",
         {"/home/u"},
         Kind::Refused,
         "/home/u/"},
        {"empty element, own folder wins",
         ":",
         "/home/u",
         {"/home/u", "/opt/bin"},
         Kind::Path,
         "/opt/bin/"},
        {"relative element", "lib", "/home/u", {"/home/u/lib"}, Kind::Refused, "/home/u/lib/"},
        {"cwd named outright", "/home/u", "/home/u", {"/home/u"}, Kind::Refused, "/home/u/"},
        {"cwd is the own folder", ":", "/opt/bin", {"/opt/bin"}, Kind::Path, "/opt/bin/"},
        {"empty element, cwd has none", ":", "/home/u", {}, Kind::SystemSearch, ""},
    };
    for (const Case& c : cases) {
        LibrarySearchFiles files;
        // Reduces spellings of a folder to the one in present: "/home/u/./" and "/home/u/." both
        // become "/home/u". A relative path never matches, so the chooser has to resolve it first.
        files.isFile = [&](const std::string& path) {
            const std::size_t slash = path.rfind('/');
            std::string folder = path.substr(0, slash);
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            if (folder.size() > 2 && folder.compare(folder.size() - 2, 2, "/.") == 0)
                folder.resize(folder.size() - 2);
            return path.substr(slash + 1) == NAME && c.present.count(folder) != 0;
        };
        // Trims trailing slashes but keeps the root "/" and resolves no links.
        files.canonical = [](std::string path) {
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            return path;
        };
        LibrarySearchPlaces places{c.libraryPath, "/opt/bin", c.current};
        LibraryChoice choice = ChooseKeyLibrary(NAME, places, files);
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        // The system search cases have no path to compare.
        if (!c.path.empty()) {
            EXPECT_EQ(choice.path, c.path + NAME) << c.what;
        }
        if (c.kind == Kind::Refused) {
            EXPECT_NE(choice.reason.find("current directory"), std::string::npos) << c.what;
        }
    }
}

}  // namespace
}  // namespace ordelin::keydev
