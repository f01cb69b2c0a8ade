// Adds coverage to a tracefile on disk: what the file holds already and the new counts are
// merged, never overwritten. The file is written whole beside itself and renamed into place,
// so a reader never sees half a file; a symbolic link is followed, and its target is written,
// the link stays. Writers of files in one folder take turns (a lock on the folder), so
// processes that finish at once all add their counts.
#pragma once

#include "emu/coverage/tracefile.h"

#include <filesystem>
#include <stdexcept>

namespace beamdraw::coverage {

class TracefileStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file a path leads to through any symbolic links (the path itself when it is none).
// Throws TracefileStoreError for a loop of links.
std::filesystem::path followLinks(const std::filesystem::path& path);

// Before a run: throws TracefileStoreError if coverage of `testName` could not be added to
// the file afterwards (its folder is missing or read-only, it is no regular file, it holds
// no tracefile or one of another image).
void checkTracefileTarget(const std::filesystem::path& file, const std::string& testName);

// Throws TracefileStoreError (the message names the file, what went wrong and what to do).
void addToTracefile(const std::filesystem::path& file, const Tracefile& coverage);

}  // namespace beamdraw::coverage
