// Start, stop and queries of the network transport, and the state its modules share.
#include "bus/vqscom/basecom2.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "bus/bc_socket.h"
#include "bus/bus_wire.h"
#include "bus/comint.h"
#include "bus/sernet_man.h"
#include "bus/vqscom/basecom2_channel_internal.h"
#include "bus/vqscom/basecom2_internal.h"
#include "bus/vqscom/basecom2_mc_internal.h"
#include "bus/vqscom/basecom2_presence_internal.h"
#include "bus/vqscom/basecom2_receive_internal.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "frame/syslogx.h"
#include "platform/rtos/rtos.h"

namespace bc2 {

// Own presence.
std::atomic<uint64_t> own_detected{0};
// Connection masks with one bit per pid, read by the queries without a lock. A peer counts as
// connected only with its bit in both own_cmd and own_data.
std::atomic<uint64_t> own_cmd{0};
std::atomic<uint64_t> own_data{0};
std::atomic<uint32_t> own_sequence{0};
// This and the next two are plain variables: BC2_eth_ini sets them before it spawns the tasks.
uint32_t own_address = 0;  // network order
uint16_t own_offset = 0;
uint16_t own_pid = 0;

bc2_host_t hosts_list[BC2_PIDS + 1];

std::atomic<uint32_t> BaseCom_stop{0};
std::atomic<uint8_t> bc2_ready2connect{0};
// -1 stands for no socket, here and in the other socket variables; BC2_stop skips those.
std::atomic<int> dk_tx_sock{-1};
std::atomic<int> dk_rx_sock{-1};
std::atomic<uint16_t> presence_received{0};
std::atomic<uint16_t> mc_received{0};
std::atomic<uint16_t> mc_recv_errors{0};

// Sockets that a task blocks on, so that the stop can wake it (each closed by its owner).
std::atomic<int> listen_sock[2] = {-1, -1};
std::atomic<int> presence_rx_sock{-1};
std::atomic<int> presence_tx_sock{-1};

std::atomic<bc2_channel_t*> mc_channel{nullptr};

// Nonzero while a receiver is busy; rx_quiesce waits for each of them to fall to 0.
std::atomic<uint32_t> rx_busy[BC2_PIDS + 1];

SEM_ID channel_lock() {
    // Made by the first call; the language makes concurrent first calls wait for that one
    // creation, so all callers share one semaphore.
    static SEM_ID lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    return lock;
}

}  // namespace bc2

using namespace bc2;

namespace {

// Tasks of the transport, for the stop.
constexpr int MAX_TASKS = 6 + 2 * BC2_PIDS;
// Room for the six tasks of start_tasks and two for each pid; a handle beyond that is not kept, so
// BC2_stop would not wait for its task.
std::atomic<TASK_ID> tasks[MAX_TASKS];
std::atomic<int> task_count{0};

// Waits for the counters one after the other, giving up the CPU between looks. On return each has
// been seen at 0 once, not necessarily all at the same moment.
void rx_quiesce() {
    for (auto& b : rx_busy) {
        while (b.load(std::memory_order_seq_cst) != 0) {
            taskDelay(0);
        }
    }
}

// These adapters turn the senders' out-flag into the 1 or 0 that the frame sender table expects;
// the flag starts false, so a frame nobody takes reports 0.
int sernet_online(const uint8_t* header, const uint8_t* slot, uint16_t) {
    bool taken = false;
    dyncom_send_eth_online(header, slot, &taken);
    return taken ? 1 : 0;
}
int sernet_offline(const uint8_t* header, const uint8_t* slot, uint16_t) {
    bool taken = false;
    dyncom_send_eth(header, slot, &taken);
    return taken ? 1 : 0;
}
void sernet_flush(int offline) {
    Dynkom_flush_eth(offline != 0 ? 1 : 0);
}
const sernet_frame_sender_t frame_sender{sernet_online, sernet_offline, sernet_flush};
const comint_transport_t transport{comint_put_eth, comint_put_locSock, comint_status};

// One task to start, with separate messages for a spawn that fails and for a task that is already
// gone when it is verified.
struct start_task_t {
    const char* name;
    int priority;
    size_t stack;
    void (*body)();
    const char* spawn_failed;
    const char* not_running;
};

// Spawned in this order. The lambdas capture nothing and so convert to plain function pointers,
// which lets one daemon body serve two tasks with argument 0 or 1.
const start_task_t start_tasks[] = {
    {"r_BC2_CI_daemon", 74, 5000, [] { BC2_connect_passive(0); },
     "BC2_eth_ini(): taskSpawn failed 'BC2 CI daemon'",
     "BC2_eth_ini(): Failed to start task 'tBC2 CI daemon'"},
    {"r_BC2_DK_daemon", 79, 5000, [] { BC2_connect_passive(1); },
     "BC2_eth_ini(): Failed to start task 'BC2 DK daemon'",
     "BC2_eth_ini(): Failed to start task 'tBC2_DK_daemon'"},
    {"r_UDP_MC_listen", 75, 5000, BC2_UDP_listen,
     "BC2_eth_ini(): Failed to start task 'UDP MC listen'",
     "BC2_eth_ini(): Failed to start task 'tUDP MC listen'"},
    {"r_UDP_MC_send", 76, 5000, BC2_UDP_send, "BC2_eth_ini(): Failed to start task 'UDP MC send'",
     "BC2_eth_ini(): Failed to start task 'tUDP_MC_send'"},
    {"r_BC2_MC_CI_listen", 77, 5000, BC2_CI_MC_listen,
     "BC2_eth_ini(): Failed to start task 'BC2 CI MC listen'",
     "BC2_eth_ini(): Failed to start task 'tBC2_MC_CI_listen"},
    {"r_BC2_DK_UDP_listen", 78, 10000, BC2_dk_udp_listen,
     "BC2_eth_ini(): Failed to start task 'BC2 DK UDP listen'",
     "BC2_eth_ini(): Failed to start task 'tBC2_DK_UDP_listen"},
};

// The order matters: shared state is reset first, then the transmit socket is bound, then the
// hooks are installed and the tasks spawned, so no task sees half-prepared state. A socket failure
// returns before any hook or task exists.
void BC2_eth_ini() {
    own_offset = AppMan_getBC2PortOffset();
    own_pid = app_pid;
    own_address = htonl(AppMan_getIPv4Addr());
    own_detected.store(0);
    // The own bit is set from the start, so this process counts as connected to itself.
    own_cmd.store(bit(own_pid));
    own_data.store(bit(own_pid));
    own_sequence.store(0);
    for (auto& h : hosts_list) {
        memset(h.presence, 0, sizeof h.presence);
        h.peer_cmd.store(0);
        h.peer_data.store(0);
        h.sequence.store(0);
        h.remaining.store(0);
        h.online.store(0);
        h.version.store(0);
        h.port_offset.store(0);
        h.source.store(0);
        h.address.store(0);
        h.sender.store(0);
    }
    cal_vqscom_version() = BC2_OWN_VERSION;
    // The pid indexes hosts_list, so a value outside the range must not be entered.
    if (own_pid < BC2_PIDS) {
        hosts_list[own_pid].version.store(BC2_OWN_VERSION);
        hosts_list[own_pid].port_offset.store(own_offset);
    }
    int s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        syslogx(LOG_INFO_152_P, "Basecom2: Create UDP Tx Socket failed (DK)");
        return;
    }
    // Has to come before bind, where the option takes effect.
    if (set_int(s, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        syslogx(LOG_ERR_152_P,
                "BC2_eth_ini: Setting Tx socket reuse address option failed, errno %s", err_text());
        bcSocket_close(s);
        return;
    }
    sockaddr_in a = make_addr(own_address, static_cast<uint16_t>(own_offset + BC2_PORT_DK_UDP_TX));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        syslogx(LOG_INFO_152_P, "Basecom2: UDP Socket bind Tx failed (DK)");
        bcSocket_close(s);
        return;
    }
    // Published only once bound, so no other task can pick up a socket that is later closed by a
    // failure above.
    dk_tx_sock.store(s);
    SerNet_man_set_receive_quiesce(rx_quiesce);
    SerNet_man_set_frame_sender(&frame_sender);
    comint_set_transport(&transport);
    for (const start_task_t& t : start_tasks) {
        TASK_ID id = taskSpawn(t.name, t.priority, VX_FP_TASK, t.stack, t.body);
        if (id == TASK_ID_NULL) {
            // The start goes on without the task: the start-up must still reach its end.
            syslogx(LOG_ERR_152_P, "%s", t.spawn_failed);
            continue;
        }
        // Recorded before the check, so that BC2_stop waits for the task even when the check
        // fails.
        remember_task(id);
        if (taskIdVerify(id) != OK) {
            syslogx(LOG_ERR_152_P, "%s", t.not_running);
        }
    }
    syslogx(LOG_INFO_P, "BC2_eth_ini(): Initialisation finished");
}

}  // namespace

namespace bc2 {

void remember_task(TASK_ID t) {
    // fetch_add gives each caller its own index even when tasks register at the same time. The
    // count may run past MAX_TASKS, which is why BC2_stop limits it.
    int i = task_count.fetch_add(1);
    if (i < MAX_TASKS) {
        tasks[i].store(t);
    }
}

}  // namespace bc2

// ---- queries ------------------------------------------------------------------------------------

uint64_t comint_get_connect_mask() {
    // The own bit is added here as well, so the answer includes this process even before
    // BC2_eth_ini has run.
    return own_cmd.load() | bit(app_pid);
}
uint64_t udp_get_detect_mask() {
    return own_detected.load();
}
uint64_t dk_get_connect_mask() {
    return own_data.load() | bit(app_pid);
}

bool BC2_connected(uint16_t pid) {
    if (pid == app_pid) {
        return true;
    }
    const uint64_t b = bit(pid);
    // A pid without a bit in the mask is never connected; for the others both connections must be
    // up, one alone is not enough.
    return b != 0 && (own_cmd.load() & b) != 0 && (own_data.load() & b) != 0;
}

// Returns 0 when the peer's version has the capability, 1 when it has not or the capability is
// unknown, and 2 when the peer is not connected. A peer with version 0x0203 gives 0 for
// capabilities 0 and 1, and 1 for capability 2.
uint8_t BC2_getRemoteCapabilty(uint16_t pid, uint8_t capability) {
    if (!BC2_connected(pid)) {
        return 2;
    }
    static constexpr uint16_t minimum[] = {0x0202, 0x0203, 0x0204};
    if (capability >= sizeof minimum / sizeof minimum[0]) {
        return 1;
    }
    // For the own pid the constant is used, so the answer does not depend on hosts_list having
    // been filled.
    const uint16_t version = pid == app_pid ? BC2_OWN_VERSION : hosts_list[pid].version.load();
    return version >= minimum[capability] ? 0 : 1;
}

int BC2_debugoutPID(uint16_t pid, bc2_debug_pid_t* r) {
    if (r == nullptr) {
        return 0;
    }
    *r = bc2_debug_pid_t{};
    // An out-of-range pid still returns 1, with the record cleared; 0 is kept for a null pointer.
    if (pid >= BC2_PIDS) {
        return 1;
    }
    bc2_host_t& h = hosts_list[pid];
    r->sequence = h.sequence.load();
    r->version = h.version.load();
    // The pointer is loaded once, so the null test and the reads concern the same channel. Without
    // a channel its fields stay zero.
    if (bc2_channel_t* c = h.ci.load()) {
        r->cmd_state = static_cast<uint8_t>(c->state.load());
        r->cmd_sent = c->sent.load();
        r->cmd_send_err = c->send_errors.load();
        r->cmd_received = c->received.load();
        r->cmd_recv_err = c->recv_errors.load();
    }
    if (bc2_channel_t* d = h.dk.load()) {
        r->data_state = static_cast<uint8_t>(d->state.load());
        r->data_online_sent = d->sent_mc_or_online.load();
        r->data_sent = d->sent.load();
        r->data_send_err = d->send_errors.load();
        r->data_datagrams = d->datagrams.load();
        r->data_received = d->received.load();
        r->data_recv_err = d->recv_errors.load();
    }
    return 1;
}

int BC2_debugoutGlob(bc2_debug_glob_t* r) {
    if (r == nullptr) {
        return 0;
    }
    // Each counter is loaded on its own, so the record is not a snapshot of one instant.
    r->sequence = own_sequence.load();
    r->presence_received = presence_received.load();
    r->mc_received = mc_received.load();
    r->mc_recv_err = mc_recv_errors.load();
    return 1;
}

// ---- start and stop -----------------------------------------------------------------------------

void BC2_init() {
    // Cleared before the tasks are spawned, so that they do not meet the stop flag of an earlier
    // run.
    BaseCom_stop.store(0);
    BC2_eth_ini();
}

void BC2_stop() {
    // Set before anything is woken, so that a task coming back from its blocking call finds the
    // flag already there.
    BaseCom_stop.store(1, std::memory_order_release);
    // The hooks are taken out before the sockets go down, so that other modules stop handing new
    // frames to the transport.
    SerNet_man_set_frame_sender(nullptr);
    comint_set_transport(nullptr);
    SerNet_man_set_receive_quiesce(nullptr);
    // Wake every task blocked on a socket; each closes its own.
    for (auto* sock : {&listen_sock[0], &listen_sock[1], &presence_rx_sock, &dk_rx_sock}) {
        const int s = sock->load();
        if (s >= 0) {
            // Shut down, not closed: closing here could let the descriptor number be reused while
            // its owner still works with it.
            bcSocket_shutdown(s);
        }
    }
    if (bc2_channel_t* mc = mc_channel.load()) {
        const int s = mc->sock.load();
        if (s >= 0) {
            bcSocket_shutdown(s);
        }
    }
    for (uint16_t pid = 0; pid < BC2_PIDS; pid++) {
        for (bc2_channel_t* ch : {hosts_list[pid].ci.load(), hosts_list[pid].dk.load()}) {
            if (ch == nullptr) {
                continue;
            }
            const int s = ch->sock.load();
            if (s >= 0) {
                bcSocket_shutdown(s);
            }
            // A channel task may be waiting on this semaphore rather than on the socket, and the
            // shutdown alone would not wake it.
            if (ch->wake != nullptr) {
                semGive(ch->wake);
            }
        }
    }
    const int n = task_count.load() < MAX_TASKS ? task_count.load() : MAX_TASKS;
    for (int i = 0; i < n; i++) {
        TASK_ID t = tasks[i].load();
        // sysClkRateGet ticks are one second, granted to each task in turn, so a stop with several
        // stuck tasks takes as many seconds. A task that overruns is logged and the stop goes on.
        if (t != TASK_ID_NULL && taskWait(t, sysClkRateGet()) != OK) {
            syslogx(LOG_ERR_P, "BC2_stop(): task '%s' did not end", taskName(t));
        }
    }
    // Closed last, after the wait for the tasks that may still send through it. The exchange lets
    // only one caller get the descriptor, so a second stop does not close it again.
    const int s = dk_tx_sock.exchange(-1);
    if (s >= 0) {
        bcSocket_close(s);
    }
}
