// Archive service 4353: function 1 unpacks a tar archive (ustar or GNU headers) given as a unit
// path into a target folder given as a unit path. Members stay inside the target folder: absolute
// names, ".." components, symbolic and hard links and device nodes make the whole unpack fail
// before anything is written. The result word is 0 when unpacked, otherwise a code below; the
// call answers -1 then.
#pragma once

#include <string>

enum KernelTarResult : unsigned {
    KTAR_OK = 0,
    KTAR_BAD_PATH = 1,  // a path names no drive or leaves it
    KTAR_OPEN = 2,      // the archive cannot be read
    KTAR_FORMAT = 3,    // not a well-formed tar archive
    KTAR_REFUSED = 4,   // a member leaves the target folder or is a link or device
    KTAR_WRITE = 5,     // the target cannot be written
};

// Host-path form of the unpack (tests and tools); err receives the reason.
KernelTarResult kernelTarUnpack(const std::string& hostArchive, const std::string& hostTarget,
                                std::string* err);
