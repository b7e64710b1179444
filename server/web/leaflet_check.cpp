/*
 * Checks the two Leaflet files in the given folder and returns the names of those it cannot use.
 */
#include "server/web/leaflet_check.h"

#include <sys/stat.h>
#include <unistd.h>

std::vector<std::string> MissingLeafletFiles(const std::string& leafletDir) {
    std::vector<std::string> missing;
    for (const char* name : {"leaflet.js", "leaflet.css"}) {
        std::string path = leafletDir + "/" + name;
        struct stat info;
        // stat follows symbolic links, so a link to a readable regular file counts as present.
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(path.c_str(), R_OK) != 0) {
            missing.push_back(name);
        }
    }
    return missing;
}
