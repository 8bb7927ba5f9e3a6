/*
 * Unpacks an XML channel list and enters its channels in the variable registry. A task waits for
 * the drive, decompresses the text and passes it to ListReader, which goes through the list twice:
 * the first pass counts channels and name bytes, the second fills one block allocated from those
 * totals. The registry then points into that block, so it outlives the reader. A missing drive, a
 * bad archive, a list error and a failed task start also end with meas_man_virtChan_registered, so
 * the measurement manager is told in these cases too.
 */
#include "bus/meascalinfo_virtchan.h"

#include <cstdlib>
#include <cstring>

#include "bus/meas_man.h"
#include "bus/meascalinfo.h"
#include "bus/unzip_decr.h"
#include "frame/appl_param.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "frame/xml_error.h"
#include "frame/xml_reader.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr int TASK_PRIORITY = 133;
constexpr size_t TASK_STACK = 100000;
constexpr int TASK_OPTIONS = 0x01000000;
// Includes the terminator, so a name has at most 254 characters.
constexpr int NAME_SIZE = 255;

// The attribute values of the Channel element being read; an absent attribute keeps the value
// of the previous element.
struct ChannelAttrs {
    int16_t type = 0;
    uint32_t adr = 0;
    uint32_t mask = 0;
    // Coefficients a to f. The defaults b = 1, c = 0 and f = 1 yield factor 1 and offset 0 in
    // add().
    float coeff[6] = {0, 1, 0, 0, 0, 1};
    char name[NAME_SIZE] = {};
};

// The constructor hands the parsers pointers to attrs and masterName of this very object, so it
// must not be copied or moved afterwards.
struct Parsers {
    XmlVTabParser types{8};
    XmlTagParser channel{10};
    XmlTagParser master{1};
    // Knows no attributes; it serves to read past those of an RVTChannels tag.
    XmlTagParser none{0};
    char masterName[NAME_SIZE] = {};
    ChannelAttrs attrs;

    Parsers() {
        static const char* const texts[] = {"UINT8",  "SINT8",  "UINT16", "SINT16",
                                            "UINT32", "SINT32", "FLOAT",  "BOOL"};
        // The codes are the meascalinfo_dtype_e values, because add() stores them as dType
        // unchanged. BOOL has no type of its own and is registered as UINT8.
        static const int codes[] = {0, 1, 2, 3, 4, 5, 6, 0};
        for (int i = 0; i < 8; ++i) {
            types.addPair(texts[i], codes[i]);
        }
        // The size given with each attribute must equal the width of its field: 2 for the int16_t
        // type, 4 for addresses, masks and floats. Change both together.
        channel.addAttributeVTab("type", &types, &attrs.type, 2, true);
        channel.addAttribute("adr", &attrs.adr, 4, XML_TYPE_HEX, true);
        channel.addAttribute("mask", &attrs.mask, 4, XML_TYPE_HEX, true);
        static const char* const coeffNames[] = {"a", "b", "c", "d", "e", "f"};
        for (int i = 0; i < 6; ++i) {
            channel.addAttribute(coeffNames[i], &attrs.coeff[i], 4, XML_TYPE_FLOAT, true);
        }
        channel.addAttribute("name", attrs.name, NAME_SIZE, XML_TYPE_STRING, true);
        master.addAttribute("name", masterName, NAME_SIZE, XML_TYPE_STRING, true);
    }
};

bool named(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && strcmp(tok.name, name) == 0;
}

// The one block of all virtual channels: elements, records, then the names.
struct Block {
    // Also the start of the allocation, hence the pointer that is freed.
    VqshashEntry* elements = nullptr;
    meascalinfo_t* records = nullptr;
    char* names = nullptr;
    // count and nameTotal are the capacity found by the first pass; used and nameUsed are how much
    // the second has filled.
    uint32_t count = 0;
    uint32_t nameTotal = 0;
    uint32_t used = 0;
    uint32_t nameUsed = 0;
};

// The element whose content is being read. Channel needs no state, since one turn of the loop
// consumes it whole.
enum class Where { Outside, List, Rvt, Master };

class ListReader {
  public:
    ListReader(const char* text, uint8_t ownPid) : scan_(text), own_(ownPid) {}
    // The block stays for the life of the process once the registry holds a channel of it; a
    // block of which nothing was registered (all channels foreign, or an error first) goes.
    ~ListReader() {
        if (block_.elements != nullptr && block_.used == 0) {
            free(block_.elements);
        }
    }
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;

    // Returns the channels counted in the first pass, including foreign ones that add() later
    // refuses, so the result can exceed the number registered. An empty list ends after one pass
    // with 0.
    uint32_t run() {
        XmlTok_t tok;
        XmlPos_t listPos{};
        Where where = Where::Outside;
        bool listDone = false;
        bool secondPass = false;
        for (;;) {
            const int32_t kind = scan_.getTok(&tok);
            if (kind == XMLTOK_END_DOCUMENT) {
                break;
            }
            if (where == Where::Outside) {
                // Only the first ChannelList is read, as listDone shuts out later ones. Its tag
                // must have no attributes, because XMLTOK_START_ATTR is not accepted here.
                if (!listDone && kind == XMLTOK_START && named(tok, "ChannelList")) {
                    where = Where::List;
                    if (!secondPass) {
                        // This position lies behind the opening tag, so the second pass starts
                        // directly in state List.
                        scan_.getPos(&listPos);
                    }
                    continue;
                }
                if (scan_.getNesting(&tok) < 0) {
                    throw XmlError("unexpected tag close");
                }
                continue;
            }
            // A closing tag leads one level up: from a group to the list, from the list to the
            // outside. This holds only because other elements are consumed together with their
            // closing tags.
            if (kind == XMLTOK_END) {
                if (where != Where::List) {
                    where = Where::List;
                    continue;
                }
                where = Where::Outside;
                listDone = true;
                // End of the first pass: the totals are final, so the block can be allocated
                // before the scanner goes back. If allocation throws, nothing has been registered
                // yet. At the end of the second pass secondPass is true, and the loop just runs on
                // to the end of the document.
                if (!secondPass && count_ > 0) {
                    allocate();
                    secondPass = true;
                    registering_ = true;
                    scan_.setPos(&listPos);
                    where = Where::List;
                    listDone = false;
                }
                continue;
            }
            if (kind != XMLTOK_START && kind != XMLTOK_START_ATTR) {
                continue;
            }
            if (where == Where::List) {
                if (named(tok, "RVTChannels") || named(tok, "MasterChannels")) {
                    const Where group = named(tok, "RVTChannels") ? Where::Rvt : Where::Master;
                    XmlTagParser& parser = group == Where::Rvt ? p_.none : p_.master;
                    // The attributes must be parsed before the content can be read. The group is
                    // entered only if its start tag ends with XMLTOK_END_START; otherwise the
                    // state stays List.
                    if (kind == XMLTOK_START || parser.parse(&scan_) == XMLTOK_END_START) {
                        where = group;
                    }
                } else {
                    scan_.scanOverTag(&tok);
                }
                continue;
            }
            if (!named(tok, "Channel")) {
                scan_.scanOverTag(&tok);
                continue;
            }
            if (kind == XMLTOK_START_ATTR) {
                // The rest of the element is skipped up to its own closing tag, which would
                // otherwise be taken for the end of the group.
                if (p_.channel.parse(&scan_) == XMLTOK_END_START) {
                    scan_.scanOverTag(&tok);
                }
            } else {
                scan_.scanOverTag(&tok);
            }
            // Keeps strlen within the array even if a name fills all 255 bytes.
            p_.attrs.name[NAME_SIZE - 1] = '\0';
            if (registering_) {
                add(where == Where::Rvt);
            } else {
                ++count_;
                // One extra byte per terminator: the names "n" and "speed" need 2 + 6 = 8 bytes.
                nameTotal_ += static_cast<uint32_t>(strlen(p_.attrs.name)) + 1;
            }
        }
        return count_;
    }

  private:
    void allocate() {
        // Layout for 3 channels: 3 elements, then 3 records of 24 bytes, then the names 72 bytes
        // behind the first record. The names come last because characters need no alignment.
        const size_t bytes =
            static_cast<size_t>(count_) * (sizeof(VqshashEntry) + sizeof(meascalinfo_t)) +
            nameTotal_;
        auto* mem = static_cast<uint8_t*>(calloc(bytes, 1));
        if (mem == nullptr) {
            // Thrown as XmlError so that lack of memory takes the same way out of the task as a
            // malformed list.
            throw XmlError("out of memory");
        }
        block_.elements = reinterpret_cast<VqshashEntry*>(mem);
        block_.records = reinterpret_cast<meascalinfo_t*>(mem + count_ * sizeof(VqshashEntry));
        block_.names =
            reinterpret_cast<char*>(mem + count_ * (sizeof(VqshashEntry) + sizeof(meascalinfo_t)));
        block_.count = count_;
        block_.nameTotal = nameTotal_;
    }

    void add(bool ownOnly) {
        const ChannelAttrs& a = p_.attrs;
        // The top byte of an address is its owner: with own PID 0x31, 0x31001234 is accepted under
        // RVTChannels and 0x32001234 is logged and skipped. Under MasterChannels the owner isn't
        // compared.
        if (ownOnly && (a.adr >> 24) != own_) {
            syslogx(LOG_ERR_P,
                    "meascalinfo_virtchan_task(): virtual channel (%s)has external address "
                    "(0x%08X), ignored...",
                    a.name, a.adr);
            return;
        }
        const uint32_t len = static_cast<uint32_t>(strlen(a.name)) + 1;
        // The second pass reads the same text: it can never find more than the first counted.
        if (block_.used == block_.count || block_.nameTotal - block_.nameUsed < len) {
            return;
        }
        meascalinfo_t& r = block_.records[block_.used];
        // Only b, c and f enter: raw = (b * physical + c) / f. With b = 10, c = 5 and f = 2, sens
        // is 5 and offset 2.5, so physical 3 gives raw 17.5.
        const float inv = 1.0f / a.coeff[5];
        r = {a.adr, static_cast<uint32_t>(a.type), 1, a.mask, a.coeff[1] * inv, a.coeff[2] * inv};
        char* name = block_.names + block_.nameUsed;
        memcpy(name, a.name, len);
        // Record and name are complete before the element is linked, so a lookup that finds the
        // name finds its values too.
        meascalinfo_addInfoPreAlloc(&block_.elements[block_.used], name, &r);
        ++block_.used;
        block_.nameUsed += len;
    }

    XmlScan scan_;
    Parsers p_;
    uint8_t own_;
    bool registering_ = false;
    uint32_t count_ = 0;
    uint32_t nameTotal_ = 0;
    Block block_;
};

}  // namespace

// Names and values are copied into the block, so the caller may free text afterwards. If the
// reader throws midway, channels already registered stay in the registry.
uint32_t meascalinfo_readChannelList(const char* text, uint8_t ownPid) {
    ListReader reader(text, ownPid);
    return reader.run();
}

void meascalinfo_virtchan_task() {
    // Wait for the configuration drive, tested every 100 ms for at most 3 s.
    const int rate = sysClkRateGet();
    // Counted in ticks: at 60 ticks per second the budget is 180 and each wait takes 6, which
    // makes 30 waits. The drive is tested once more after the last one.
    int budget = 3 * rate;
    while (driveAvailable("cfg:") != 0) {
        if (budget <= 0) {
            syslogx(LOG_ERR_P,
                    "meascalinfo_virtchan_task(): drive: cfg: not found, no virtual channel "
                    "measurable");
            meas_man_virtChan_registered();
            return;
        }
        taskDelay(rate / 10);
        budget -= rate / 10;
    }
    char* text = nullptr;
    uint32_t length = 0;
    if (unzip_decr(MEASCALINFO_ARCHIVE, &text, &length) != 0) {
        syslogx(LOG_ERR_P,
                "meascalinfo_virtchan_task: cfg:/channels.zip not correct, no virtual channels "
                "registered");
        meas_man_virtChan_registered();
        return;
    }
    try {
        // The PID is cut to one byte because it is compared with the top byte of an address.
        const uint32_t count = meascalinfo_readChannelList(text, static_cast<uint8_t>(app_pid));
        free(text);
        // Called only after the list has been read to its end, since it declares the registry
        // complete.
        meas_man_virtChan_registered();
        syslogx(LOG_INFO_P,
                "meascalinfo_virtchan_task: found %d virtual channels, measurement activate",
                static_cast<int>(count));
    } catch (const XmlError& e) {
        syslogx(LOG_ERR_P, "meascalinfo_virtchan_task(): exception thrown %s", e.what());
        free(text);
        meas_man_virtChan_registered();
    }
}

// If the task can't be started, nobody else would report the end of registration, so it is done
// here.
void meascalinfo_virtchan_ini() {
    if (taskSpawn("r_meascalinfo", TASK_PRIORITY, TASK_OPTIONS, TASK_STACK,
                  meascalinfo_virtchan_task) == nullptr) {
        syslogx(LOG_ERR_P, "main(): start of meascalinfo task failed!");
        meas_man_virtChan_registered();
    }
}
