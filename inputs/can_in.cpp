// CAN input: configuration compiler, frame decoder and time-out supervision.
#include "inputs/can_in.h"
#include "inputs/can_in_test_seams.h"

#include <atomic>
#include <cstring>
#include <new>

#include "frame/cal_layout.h"
#include "frame/error_mgr.h"
#include "frame/syslogx.h"
#include "inputs/can_access.h"
#include "inputs/can_peers.h"

// Decodes received CAN frames into 32-bit cells by running precompiled chains of byte commands
// instead of interpreting the configuration per frame. The configuration tables are filled first;
// CanIn_init then checks and counts them, allocates, builds the chains and row trees, and
// registers CanInRx_msg with each message record's address as its context. Each frame runs its
// message's chains, which store the cells and reset the signals' time-out counters.
// CanIn_supervisor_1ms counts the same counters up and writes the substitute value when one
// reaches its limit; it stays idle until CanIn_init has succeeded.
CanInMailBoxConf_t CanInMailBoxConf[CANIN_MAILBOXES];
CanInSignalConf_t CanInSignalConf[CANIN_SIGNALS];

namespace {

constexpr uint32_t ERR_PATH_CAN01 = 423;
constexpr uint32_t ERR_PATH_CAN02 = 424;
constexpr uint32_t ERR_PATH_CANIN = 494;
constexpr uint32_t ERR_TYPE_NOT_CONFIGURED = 15;
constexpr uint32_t ERR_TYPE_RXID_MAX = 29;
// Mailbox value of an unused signal record. The first pass of CanIn_init also uses it to mean that
// no mailbox has been seen yet.
constexpr uint32_t FREE = 0xFFFF;

// One command moves one frame byte: data[src] & mask lands in byte dst of a 64-bit accumulator. A
// signal's commands lie next to each other in cmd_memory, and the chains of several signals are
// joined through next, so one walk decodes them all.
struct canin_cmd_t {
    canin_cmd_t* next;
    uint16_t signal;  // signal number + 1 on the last command of a signal, else 0
    uint8_t mask;
    uint8_t src;
    uint8_t dst;
    uint8_t shift;
};

// One row of a multiplexed message: key is the row counter value that selects it, chain the
// commands of its signals. Lookup uses left and right; parent serves the walk back up after an
// insertion.
struct canin_tree_node_t {
    canin_tree_node_t* left;
    canin_tree_node_t* right;
    canin_tree_node_t* parent;
    uint32_t key;
    int8_t balance;
    canin_cmd_t* chain;
};

// The compiled form of one mailbox. plain runs for each frame with data, rowCounter yields the row
// value, and root is searched with that value.
struct canin_msg_t {
    canin_tree_node_t* root;
    canin_cmd_t* plain;
    canin_cmd_t* rowCounter;
    uint16_t mailbox;
};

// The sign bit of a signal and the bits above its field. Both are 0 for signals that need no
// extension, so runChain can apply the test without asking for the kind.
struct SignExt {
    uint32_t mask;
    uint32_t ext;
};

canin_msg_t* msg_memory = nullptr;
canin_cmd_t* cmd_memory = nullptr;
canin_tree_node_t* tree_memory = nullptr;
// Milliseconds since the signal was last received, held at its limit once that is reached. 0xFFFF
// marks a signal without time-out, which reception and supervision both leave alone.
uint16_t canin_timeout[CANIN_SIGNALS];
SignExt sign_ext[CANIN_SIGNALS];
// The supervised signals, so that the 1 ms supervision walks only those.
uint16_t supervised[CANIN_SIGNALS];
uint32_t supervisedCount = 0;
std::atomic<bool> initialized{false};

uint32_t* cells() {
    return cal_memory_canin();
}

// Number of frame bytes the field touches, which is also its number of commands. sBit 6 with len 4
// covers bits 6 to 9, so 9/8 - 6/8 + 1 = 2. len must not be 0, since the unsigned subtraction
// could wrap; CanIn_init checks that before calling.
uint32_t cmdLen(uint32_t sBit, uint32_t len) {
    return ((sBit + len - 1) / 8) - (sBit / 8) + 1;
}

// The substitute goes into the low 1, 2 or 4 bytes of the cell, as wide as the signal.
void writeSubstitute(uint32_t i) {
    const CanInSignalConf_t& s = CanInSignalConf[i];
    const uint32_t width = s.len <= 8 ? 1 : (s.len <= 16 ? 2 : 4);
    uint32_t cell = __atomic_load_n(&cells()[i], __ATOMIC_RELAXED);
    // A 12-bit signal gets width 2 and mask 0xFFFF, so the upper half of the cell keeps its old
    // content. Width 4 has its own case because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
    cell = (cell & ~mask) | (s.timeoutValue & mask);
    __atomic_store_n(&cells()[i], cell, __ATOMIC_RELAXED);
}

// Writes the commands of signal n at cmds; returns the last.
canin_cmd_t* generate(canin_cmd_t* cmds, uint32_t n) {
    const CanInSignalConf_t& sc = CanInSignalConf[n];
    const uint32_t sBit = static_cast<uint16_t>(sc.sBit);
    const uint32_t len = sc.len;
    const uint32_t s = sBit % 8;
    const uint32_t b = sBit / 8;
    const uint32_t count = cmdLen(sBit, len);
    uint8_t shift = 0;
    for (uint32_t k = 0; k < count; ++k) {
        canin_cmd_t& c = cmds[k];
        c.next = k + 1 < count ? &cmds[k + 1] : nullptr;
        c.signal = 0;
        c.dst = static_cast<uint8_t>(k);
        c.mask = 0xFF;
    }
    // Intel order: the first frame byte is the least significant. For sBit 6, len 4 the masks are
    // 0xC0 and 0x03 and the shift is 6; frame bytes 40 01 (hex) accumulate to 0x0140, and 0x0140
    // >> 6 = 5.
    if (sc.bigEndian == 0) {
        for (uint32_t k = 0; k < count; ++k) {
            cmds[k].src = static_cast<uint8_t>(b + k);
        }
        cmds[0].mask = static_cast<uint8_t>(0xFF << s);
        // A field ending on a byte boundary keeps its full last mask; the formula would shift by 8
        // and clear it. The mask is combined with &= because the first and last command are the
        // same when the field lies in one byte.
        if ((s + len) % 8 != 0) {
            cmds[count - 1].mask &= static_cast<uint8_t>(0xFF >> (8 - ((s + len) % 8)));
        }
        shift = static_cast<uint8_t>(s);
    } else {
        // Motorola order: bits count from the most significant end of each byte, and the last
        // frame byte is the least significant, so src runs backwards. For sBit 4, len 12 the
        // sources are bytes 1 and 0 with masks 0xFF and 0x0F; frame bytes 0A BC (hex) give 0xABC.
        const uint32_t last = b + (len + s - 1) / 8;
        for (uint32_t k = 0; k < count; ++k) {
            cmds[k].src = static_cast<uint8_t>(last - k);
        }
        // Unused low bits in the last byte. The remainder of a negative number is negative in C++,
        // hence the added 8: s 0 with len 12 gives -4, then 4.
        const int32_t m = ((8 - static_cast<int32_t>(s) - static_cast<int32_t>(len)) % 8 + 8) % 8;
        cmds[0].mask = static_cast<uint8_t>(0xFF << m);
        if (s != 0) {
            cmds[count - 1].mask &= static_cast<uint8_t>(0xFF >> s);
        }
        shift = static_cast<uint8_t>(m);
    }
    // Only the last command carries the signal number and shift, which tells runChain that the
    // value is complete. The number is stored plus 1 so that signal 0 differs from "not the last".
    canin_cmd_t& lastCmd = cmds[count - 1];
    lastCmd.signal = static_cast<uint16_t>(n + 1);
    lastCmd.shift = shift;
    SignExt& se = sign_ext[n];
    se = SignExt{0, 0};
    // A signed 8-bit signal gets mask 0x80 and ext 0xFFFFFF00, so raw 0xFE becomes 0xFFFFFFFE,
    // which is -2. A 32-bit signal already fills the cell, and shifting by 32 would be undefined.
    if (sc.kind == 0 && len < 32) {
        se.mask = 1u << (len - 1);
        se.ext = 0xFFFFFFFFu << len;
    }
    return &lastCmd;
}

// Nodes arrive in ascending key order: each new node is the right child of the rightmost one.
void AVLinsert(canin_tree_node_t** root, canin_tree_node_t* node) {
    node->left = node->right = nullptr;
    node->balance = 0;
    if (*root == nullptr) {
        node->parent = nullptr;
        *root = node;
        return;
    }
    canin_tree_node_t* p = *root;
    while (p->right != nullptr) {
        p = p->right;
    }
    p->right = node;
    node->parent = p;
    // Walk up from the new leaf. A node that was even becomes right-heavy and its subtree has
    // grown, so its parent must be looked at too; a node that was already right-heavy is rotated.
    // Keys 1, 2, 3 in turn: the third insertion finds node 1 right-heavy and makes 2 the root.
    while (p != nullptr) {
        if (p->balance == -1) {
            p->balance = 0;
            return;
        }
        if (p->balance == 0) {
            p->balance = 1;
            p = p->parent;
            continue;
        }
        // Right-heavy: rotate left.
        canin_tree_node_t* r = p->right;
        canin_tree_node_t* up = p->parent;
        // The left subtree of r holds keys between p and r, so it moves under p; this must happen
        // before r->left is overwritten.
        p->right = r->left;
        if (r->left != nullptr) {
            r->left->parent = p;
        }
        r->left = p;
        p->parent = r;
        r->parent = up;
        if (up == nullptr) {
            *root = r;
        } else if (up->left == p) {
            up->left = r;
        } else {
            up->right = r;
        }
        // The rotated subtree is even again and as high as before the insertion, so the ancestors'
        // balances still hold and the walk can stop.
        p->balance = 0;
        r->balance = 0;
        return;
    }
}

// Runs a chain over the frame, storing a cell at the end of each signal. Returns the last signal's
// value, which CanInRx_msg takes as the row after running the counter chain, or 0xFFFFFFFF for an
// empty chain. The accumulator has 64 bits because a 32-bit field that starts inside a byte spans
// five bytes.
uint32_t runChain(const canin_cmd_t* c, const uint8_t* data) {
    uint64_t acc = 0;
    uint32_t v = 0xFFFFFFFFu;
    for (; c != nullptr; c = c->next) {
        acc |= static_cast<uint64_t>(data[c->src] & c->mask) << (8 * c->dst);
        if (c->signal != 0) {
            const uint32_t n = c->signal - 1u;
            v = static_cast<uint32_t>(acc >> c->shift);
            if ((v & sign_ext[n].mask) != 0) {
                v += sign_ext[n].ext;
            }
            __atomic_store_n(&cells()[n], v, __ATOMIC_RELAXED);
            // Reception restarts the time-out; the 0xFFFF mark must survive, or the signal would
            // lose its unsupervised state.
            if (canin_timeout[n] != 0xFFFF) {
                canin_timeout[n] = 0;
            }
            acc = 0;
        }
    }
    return v;
}

bool interfaceEnabled(uint32_t mailbox, uint32_t maxIntf) {
    return CanInMailBoxConf[mailbox].intf < maxIntf;
}

// Clearing the pointers makes a repeated call harmless, as delete[] ignores null.
void freeCompiled() {
    delete[] msg_memory;
    delete[] cmd_memory;
    delete[] tree_memory;
    msg_memory = nullptr;
    cmd_memory = nullptr;
    tree_memory = nullptr;
}

}  // namespace

// Marks each mailbox and signal as unused. It also sets fdf, which CanIn_CfgMat_configure does not
// write.
void CanIn_initConfig() {
    for (auto& m : CanInMailBoxConf) {
        m = CanInMailBoxConf_t{255, 0xFFFFFFFFu, 0};
    }
    for (auto& s : CanInSignalConf) {
        s = CanInSignalConf_t{};
        s.mailbox = FREE;
        s.timeout = 0xFFFF;
    }
}

void CanIn_CfgMat_configure() {
    for (uint32_t i = 0; i < CANIN_MAILBOXES; ++i) {
        CanInMailBoxConf[i].intf = cal_CfgMat_CanIn_Mb_CanIntf()[i];
        CanInMailBoxConf[i].identifier = cal_CfgMat_CanIn_Mb_CanID()[i];
    }
    for (uint32_t i = 0; i < CANIN_SIGNALS; ++i) {
        CanInSignalConf_t& s = CanInSignalConf[i];
        // The format word packs length (bits 0 to 5), signed (bit 6), float (bit 7, which wins
        // over bit 6) and byte order (bit 8). 0x150 means 16 bits, signed, Motorola.
        const uint16_t fmt = cal_CfgMat_CanIn_Ch_data_format()[i];
        s.mailbox = cal_CfgMat_CanIn_Ch_MsgInd()[i];
        s.sBit = cal_CfgMat_CanIn_Ch_data_pos()[i] & 0x3F;
        s.len = fmt & 0x3F;
        s.kind = (fmt & 0x80) != 0 ? 2 : ((fmt & 0x40) != 0 ? 0 : 1);
        s.bigEndian = (fmt >> 8) & 1;
        s.RCType = cal_CfgMat_CanIn_Ch_RZ_type()[i];
        s.RCValue = cal_CfgMat_CanIn_Ch_RZ_value()[i];
        s.timeout = cal_CfgMat_CanIn_Ch_timeout_ms()[i];
        s.timeoutValue = cal_CfgMat_CanIn_Ch_timeout_value()[i];
    }
}

uint8_t CanIn_init() {
    // Signals with a timeout start with their substitute value; supervised ones are listed.
    supervisedCount = 0;
    for (uint32_t i = 0; i < CANIN_SIGNALS; ++i) {
        if (CanInSignalConf[i].timeout == 0xFFFF) {
            canin_timeout[i] = 0xFFFF;
        } else {
            canin_timeout[i] = 0;
            writeSubstitute(i);
            // A limit of 0 gives the signal its substitute at start but no supervision: the
            // substitute stays until a frame arrives and does not come back.
            if (CanInSignalConf[i].timeout != 0) {
                supervised[supervisedCount++] = static_cast<uint16_t>(i);
            }
        }
    }
    uint32_t mailboxes = 0;
    for (const auto& m : CanInMailBoxConf) {
        if (m.intf != 255) {
            ++mailboxes;
        }
    }
    // An empty mailbox table counts as a successful start, with nothing to compile or register.
    if (mailboxes == 0) {
        syslogx(LOG_INFO_P, "CanIn_Init: empty configuration");
        initialized.store(true);
        return 0;
    }
    // Drop the previous compiled configuration.
    freeCompiled();
    msg_memory = new (std::nothrow) canin_msg_t[mailboxes]{};
    // First pass: count commands and tree nodes and check the configuration.
    const uint32_t maxIntf = can_maxIntf();
    uint32_t commands = 0;
    uint32_t nodes = 0;
    uint32_t skipped = 0;
    // State of the checks within one mailbox, reset when the mailbox changes. They enforce the
    // order the second pass relies on: mailboxes ascending, and in each one plain signals, then
    // one row counter, then multiplexed signals by ascending RCValue.
    uint32_t prevMailbox = FREE;
    bool rcSeen = false;
    bool rowSeen = false;
    uint32_t prevRow = 0;
    for (uint32_t i = 0; i < CANIN_SIGNALS; ++i) {
        const CanInSignalConf_t& s = CanInSignalConf[i];
        if (s.mailbox == FREE) {
            continue;
        }
        // A signal's mailbox number and layout are checked before anything looks them up: an
        // index past the table or a field outside the frame would read beyond them.
        if (s.mailbox >= CANIN_MAILBOXES) {
            syslogx(LOG_ERR_P, "CanIn_Init: Config Error: mailbox index out of range (%d)",
                    static_cast<int>(i));
            return 1;
        }
        // A signal on an interface that is not enabled is skipped and reported later, but does not
        // stop the start.
        if (!interfaceEnabled(s.mailbox, maxIntf)) {
            ++skipped;
            continue;
        }
        if (s.len == 0 || s.len > 64 || s.sBit + s.len > 512 || cmdLen(s.sBit, s.len) > 8) {
            syslogx(LOG_ERR_P, "CanIn_Init: Config Error: signal layout outside the frame (%d)",
                    static_cast<int>(i));
            return 1;
        }
        commands += cmdLen(s.sBit, s.len);
        if (prevMailbox != FREE && s.mailbox < prevMailbox) {
            syslogx(LOG_ERR_P, "CanIn_Init: Config Error: mailbox index not up counting (%d)",
                    static_cast<int>(i));
            return 1;
        }
        if (s.mailbox != prevMailbox) {
            rcSeen = false;
            rowSeen = false;
        }
        prevMailbox = s.mailbox;
        if (s.RCType == 0 && rcSeen) {
            syslogx(LOG_ERR_P,
                    "CanIn_Init: Config Error: not multiplexed signal config after row counter "
                    "config (%d)",
                    static_cast<int>(i));
            return 1;
        }
        if (s.RCType == 1) {
            if (rcSeen) {
                syslogx(LOG_ERR_P, "CanIn_Init: Config Error: two row counter for one msg (%d)",
                        static_cast<int>(i));
                return 1;
            }
            rcSeen = true;
        }
        if (s.RCType == 2) {
            if (rowSeen && s.RCValue < prevRow) {
                syslogx(LOG_ERR_P,
                        "CanIn_Init: Config Error: row counter values not sorted per message (%d)",
                        static_cast<int>(i));
                return 1;
            }
            // One tree node per distinct row value: RCValue 1, 1, 3 counts two nodes. The sorting
            // check above makes comparing with the previous value enough.
            if (!rowSeen || s.RCValue != prevRow) {
                ++nodes;
            }
            rowSeen = true;
            prevRow = s.RCValue;
            if (!rcSeen) {
                syslogx(LOG_ERR_P,
                        "CanIn_Init: Config Error: multiplexed signal config before row counter "
                        "config (%d)",
                        static_cast<int>(i));
                return 1;
            }
        }
    }
    // Allocate what the first pass counted.
    tree_memory = new (std::nothrow) canin_tree_node_t[nodes + 1]{};
    // Both arrays get one zeroed element more than counted. It must still be zero after the second
    // pass, which is how an overrun is detected.
    cmd_memory = new (std::nothrow) canin_cmd_t[commands + 1]{};
    if (msg_memory == nullptr || tree_memory == nullptr || cmd_memory == nullptr) {
        syslogx(LOG_ERR_P, "CanIn_Init: not enough memory for CanIn");
        freeCompiled();
        return 1;
    }
    // Second pass. Chains are linked through their tails, so a mailbox's signals may interleave
    // rows.
    canin_msg_t* cur = nullptr;
    uint32_t msgs = 0;
    uint32_t cursor = 0;
    uint32_t nodeCursor = 0;
    canin_cmd_t* plainTail = nullptr;
    canin_cmd_t* rowTail = nullptr;
    canin_tree_node_t* lastNode = nullptr;
    for (uint32_t i = 0; i < CANIN_SIGNALS; ++i) {
        const CanInSignalConf_t& s = CanInSignalConf[i];
        // A free record does not end the mailbox's chains: the records of one mailbox with free
        // ones between them stay one mailbox, so there are never more runs than mailboxes.
        if (s.mailbox == FREE) {
            continue;
        }
        // Signals with an RCType above 2 were counted in the first pass but are dropped here, so
        // cursor may end below commands.
        if (!interfaceEnabled(s.mailbox, maxIntf) || s.RCType > 2) {
            continue;
        }
        // Ascending mailbox numbers make each mailbox one contiguous run, so a change of number
        // starts a new message record and fresh tails.
        if (cur == nullptr || cur->mailbox != s.mailbox) {
            cur = &msg_memory[msgs++];
            *cur = canin_msg_t{nullptr, nullptr, nullptr, static_cast<uint16_t>(s.mailbox)};
            plainTail = nullptr;
            rowTail = nullptr;
            lastNode = nullptr;
        }
        canin_cmd_t* first = &cmd_memory[cursor];
        canin_cmd_t* last = generate(first, i);
        cursor += cmdLen(s.sBit, s.len);
        if (s.RCType == 0) {
            if (plainTail == nullptr) {
                cur->plain = first;
            } else {
                plainTail->next = first;
            }
            plainTail = last;
        } else if (s.RCType == 1) {
            // The row counter gets a chain of its own because its value must be known before a row
            // can be chosen.
            cur->rowCounter = first;
        } else if (lastNode != nullptr && lastNode->key == s.RCValue) {
            rowTail->next = first;
            rowTail = last;
        } else {
            // A new row value opens a new node. Values arrive ascending within a mailbox, as
            // AVLinsert requires.
            lastNode = &tree_memory[nodeCursor++];
            lastNode->key = s.RCValue;
            lastNode->chain = first;
            rowTail = last;
            AVLinsert(&cur->root, lastNode);
        }
    }
    if (skipped != 0) {
        error_mgr_set(ERR_PATH_CANIN, ERR_TYPE_NOT_CONFIGURED, 0);
        syslogx(LOG_ERR_P,
                "CanIn_Init: CanIn configured %d signals on CANs that are not configured "
                "(Pins)!!(%d)",
                static_cast<int>(skipped), static_cast<int>(maxIntf));
    } else {
        error_mgr_clear(ERR_PATH_CANIN);
    }
    // The second pass must stay within what the first counted.
    if (cursor > commands || nodeCursor > nodes || cmd_memory[commands].next != nullptr ||
        cmd_memory[commands].signal != 0 || tree_memory[nodes].chain != nullptr) {
        syslogx(LOG_ERR_P, "CanIn_Init: more memory used than allocated");
        return 1;
    }
    // Register a receive function per message.
    for (uint32_t k = 0; k < msgs; ++k) {
        const CanInMailBoxConf_t& mb = CanInMailBoxConf[msg_memory[k].mailbox];
        const uint8_t format = getCanFormat(mb.identifier);
        if (canRegisterRxFunc(mb.intf, format, getCanId(mb.identifier), CanInRx_msg,
                              reinterpret_cast<uintptr_t>(&msg_memory[k])) != 0) {
            error_mgr_set(mb.intf == 0 ? ERR_PATH_CAN01 : ERR_PATH_CAN02, ERR_TYPE_RXID_MAX, 0);
            syslogx(LOG_ERR_P, "CanIn_Init: could not bind CAN message");
            return 1;
        }
    }
    syslogx(LOG_INFO_P, "CanIn_Init: CanIn successfully started (%d messages)",
            static_cast<int>(mailboxes));
    // Set last, so that on a first start the supervisor sees the finished list and counters once
    // its acquire load reads true.
    initialized.store(true);
    return 0;
}

// A frame without data bytes changes neither cells nor time-outs. Otherwise plain signals are
// decoded first, then the row counter, then the row it names. A row value that is not in the tree
// leaves the multiplexed cells as they were, and their time-outs run on.
void CanInRx_msg(uintptr_t context, uint32_t, uint8_t, uint32_t dlc, const uint8_t* data) {
    if (dlc == 0 || context == 0) {
        return;
    }
    const canin_msg_t* m = reinterpret_cast<const canin_msg_t*>(context);
    runChain(m->plain, data);
    const uint32_t row = m->rowCounter != nullptr ? runChain(m->rowCounter, data) : 0xFFFFFFFFu;
    const canin_tree_node_t* n = m->root;
    while (n != nullptr && n->key != row) {
        n = row < n->key ? n->left : n->right;
    }
    if (n != nullptr) {
        runChain(n->chain, data);
    }
}

void CanIn_supervisor_1ms() {
    if (!initialized.load(std::memory_order_acquire)) {
        return;
    }
    for (uint32_t k = 0; k < supervisedCount; ++k) {
        const uint32_t i = supervised[k];
        uint16_t& c = canin_timeout[i];
        // The counter stops at its limit, so the substitute is written once per outage. With a
        // limit of 100, the 100th call without a frame writes it; the next frame sets the counter
        // to 0 and supervision starts over.
        if (c != 0xFFFF && c < CanInSignalConf[i].timeout) {
            ++c;
            if (c == CanInSignalConf[i].timeout) {
                writeSubstitute(i);
            }
        }
    }
}

uint32_t CanIn_cellAddress(uint32_t i) {
    return CALVA_memory_canin + 4 * i;
}

// An index past the table reads as 0.
uint32_t CanIn_cell(uint32_t i) {
    return i < CANIN_SIGNALS ? __atomic_load_n(&cells()[i], __ATOMIC_RELAXED) : 0;
}

bool CanIn_initialized() {
    return initialized.load();
}

void CanIn_resetForTest() {
    // Supervision is switched off before the compiled form is released. The configuration tables
    // stay, so CanIn_init can compile them again.
    initialized.store(false);
    supervisedCount = 0;
    freeCompiled();
}
