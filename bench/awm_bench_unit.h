// The computed-channel benchmarks' process: a unit root of its own, the log service, the kernel
// part, NVRAM and the time base, made once and removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "frame/appl_param.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/time_base.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/unit_root.h"
#include "platform/rtos/rtos.h"

namespace awm_bench {

inline void prepareProcess() {
    static bool done = false;
    if (done)
        return;
    done = true;
    static char tmpl[] = "/tmp/awm_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return;
    unitRootPrepare(tmpl);
    RtpManUsr_setIndex(0);
    msgQOpen(SYSLOG_QUEUE_NAME, 32, static_cast<int>(SYSLOG_MSG_MAX), MSG_Q_FIFO, OM_CREATE,
             nullptr);
    syslog_queue_init();
    syslog_init();
    kernelBoot(0);
    nvram_dbs_init();
    time_util_ini();
    std::atexit([] {
        kernelHalt();
        semUnlink("/BASETICK0");
        msgQUnlink(SYSLOG_QUEUE_NAME);
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
    });
}

}  // namespace awm_bench
