// A temporary unit root for a bench ("/tmp/dl_bench_XXXXXX/unit"), made the unit root of the
// process; the folder and the named objects logged under it go when the bench ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/kernel/unit_root.h"

struct BenchRoot {
    std::string parent;
    std::string root;
    BenchRoot() {
        char tmpl[] = "/tmp/dl_bench_XXXXXX";
        const char* d = mkdtemp(tmpl);
        parent = d != nullptr ? d : "";
        root = (d != nullptr ? parent : std::string("/tmp")) + "/unit";
        unitRootPrepare(root.c_str());
    }
    ~BenchRoot() {
        if (!parent.empty()) {
            unitRootCleanup(root);
            std::error_code ec;
            std::filesystem::remove_all(parent, ec);
        }
    }
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;
};
