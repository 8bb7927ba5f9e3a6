/*
 * Turns a measurement configuration file into one MEASConfiguration, trying an XML file first and
 * a packed big-endian file only when no XML can be read. The packed reader proves its header by
 * checksum, checks every table against the buffer, flattens the copy sequences of each block into
 * one word list and builds a one-item block per condition. Once the configuration is allocated, a
 * failure in that reader frees it together with the buffer, so the result is a complete object or
 * nullptr. A finished configuration goes back through meas_app_free_MEASConfiguration, which
 * spares telemetry channels that are still bound.
 */
#include "logging/meas_app_cfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bus/bus_wire.h"
#include "bus/chan_data.h"
#include "frame/checksum.h"
#include "frame/error_mgr.h"
#include "frame/file_util.h"
#include "frame/syslogx.h"
#include "logging/cfg_system.h"
#include "logging/meas_app_raster_internal.h"

namespace {

constexpr uint32_t ERR_PATH_TELEMETRY = 483;
// The header checksum runs to the end of these lengths: 20 + 46 = 66 and 20 + 52 = 72. They must
// change together with the counts given to crcOver in meas_app_load.
constexpr uint32_t DAT_HDR_V2 = 66;
constexpr uint32_t DAT_HDR_V3 = 72;
// An entry is 10 bytes, the condition mask and 12 more bytes: 10 + 2 + 12 = 24 with a 16-bit mask,
// 10 + 8 + 12 = 30 with a 64-bit one.
constexpr uint32_t DAT_ENTRY_V2 = 24;
constexpr uint32_t DAT_ENTRY_V3 = 30;
constexpr uint32_t DAT_TELE_LEN = 16;
constexpr const char* NO_CHECK_PATH = "cfg:/no_check.xml";

// Bounds of the file buffer: every read of the binary reader goes through here.
struct Span {
    const uint8_t* data;
    uint32_t size;
    // Subtracts instead of adding, because off + len could wrap. With size 100, off 96 and len
    // 0xFFFFFFF0 the test is len <= 4 and fails, while the sum would have wrapped to 80 and
    // passed.
    bool has(uint32_t off, uint32_t len) const { return off <= size && len <= size - off; }
};

// A text at an offset, cut at the end of the file and at the record's text size.
void copyText(char* out, const Span& s, uint32_t off) {
    // An offset outside the file gives an empty text and does not refuse the configuration.
    out[0] = '\0';
    if (off >= s.size) {
        return;
    }
    const uint32_t left = s.size - off;
    uint32_t n = 0;
    // out must hold MEASCFG_TEXT_LEN bytes: at most 1023 characters are taken, which leaves room
    // for the terminator.
    while (n < left && n < MEASCFG_TEXT_LEN - 1 && s.data[off + n] != 0) {
        ++n;
    }
    memcpy(out, s.data + off, n);
    out[n] = '\0';
}

}  // namespace

// Builds a block that records a single value. number only goes into the name, while k selects the
// mask bit.
void meas_app_fillCondition(BlkInfo* c, uint32_t k, uint32_t number, uint32_t adr, uint8_t size) {
    memset(c, 0, sizeof *c);
    snprintf(c->name, sizeof c->name, "CondBlk #%d", static_cast<int>(number));
    c->blk_id = 0;
    c->tele_blk = 0xFFFF;
    c->true_div = 1;
    c->false_div = 1;
    c->cond_active = 0;
    c->pretrigger = 0;
    c->pid = static_cast<uint16_t>(adr >> 24);
    // The list is the negated size, the address, a 0 that closes the group and a 0 that closes the
    // list. A 2-byte value gives 0xFFFFFFFE, address, 0, 0 and a record of 2 + 4 = 6 bytes.
    c->meas_list[0] = static_cast<uint32_t>(-static_cast<int32_t>(size));
    c->meas_list[1] = adr & 0xFFFFFF;
    c->meas_list[2] = 0;
    c->meas_list[3] = 0;
    c->list_bytes = 12;
    c->rec_size = size + 4u;
    c->num_items = 1;
    c->item_size[0] = size;
    // k must stay below 64, the width of the mask. The binary reader passes at most 61.
    c->cond_mask = uint64_t{1} << k;
    c->samples_per_rec = 1;
}

namespace {

// Can be called at any stage of loading, because calloc left each pointer of cfg that is not set
// yet at null.
MEASConfiguration* refuse(uint8_t* buffer, MEASConfiguration* cfg) {
    free(buffer);
    meas_app_free_MEASConfiguration(cfg);
    return nullptr;
}

}  // namespace

// Two runs of codes map to two runs of indices: 0x101 to 0x109 give 0 to 8, and 0x10B to 0x10F
// give 14 to 18, so 0x10C becomes 15. The gap at 0x10A and unlisted codes fall back to
// MEAS_RASTER_1S instead of refusing the file.
uint32_t meas_app_convraster(uint16_t code) {
    if (code >= 0x101 && code <= 0x109) {
        return code - 0x101u;
    }
    if (code >= 0x10B && code <= 0x10F) {
        return 14u + (code - 0x10Bu);
    }
    switch (code) {
        case 0x300:
            return MEAS_RASTER_SYNC;
        case 0x400:
            return MEAS_RASTER_LAP;
        case 0x401:
            return MEAS_RASTER_SBLAP;
        default:
            return MEAS_RASTER_1S;
    }
}

// Reads without a bounds check, so the caller must have proved that the bytes are there. The
// returned pointer lets two constants be read back to back.
const uint8_t* parsePackedConst(const uint8_t* p, uint32_t size, uint32_t* out) {
    if (size == 2) {
        *out = bus_get16(p);
        return p + 2;
    }
    if (size == 4) {
        *out = bus_get32(p);
        return p + 4;
    }
    *out = p[0];
    return p + 1;
}

// Writes one group per sequence. A single sequence of two 4-byte addresses gives 0xFFFFFFFC, adr,
// adr, 0, 0: five words, so list_bytes is 20, num_items 2 and rec_size 4 + 8 = 12. With count 0
// the list is one 0 word and the record 4 bytes.
int meas_app_convert_seq2MeasList(uint32_t blockNumber, const MeasCopySeq* seqs, uint32_t count,
                                  BlkInfo* blk) {
    uint32_t words = 0;
    uint32_t items = 0;
    uint64_t sum = 0;
    int firstPid = -1;
    for (uint32_t s = 0; s < count; ++s) {
        // The room is checked before anything of the sequence is written. A first sequence may
        // have up to 253 addresses: 2 + 253 + 1 = 256 words.
        const MeasCopySeq& q = seqs[s];
        // marker, addresses, 0 word, and the final 0 word after the last group
        if (words + 2u + q.num + 1u > MEASCFG_LIST_WORDS || items + q.num > MEASCFG_ITEMS) {
            syslogx(LOG_ERR_P,
                    "meas_app_convert_seq2MeasList(): list of measblock #%d exceeds %u words or "
                    "%u items",
                    static_cast<int>(blockNumber), MEASCFG_LIST_WORDS, MEASCFG_ITEMS);
            return -1;
        }
        // Sizes 1 to 255 become 0xFFFFFFFF down to 0xFFFFFF01, which no 24-bit address can equal.
        // A size of 0 would look like the end of the list, so meas_app_load refuses it beforehand.
        blk->meas_list[words++] = static_cast<uint32_t>(-static_cast<int32_t>(q.item_size));
        for (uint32_t a = 0; a < q.num; ++a) {
            const uint32_t adr = bus_get32(q.addresses + 4 * a);
            const int pid = static_cast<int>(adr >> 24);
            // The first address sets the expected PID. A different one is logged without refusing
            // the block, and blk->pid ends up with the PID of the last address.
            if (firstPid < 0) {
                firstPid = pid;
            } else if (pid != firstPid) {
                syslogx(LOG_ERR_P,
                        "meas_app_convert_seq2MeasList(): unexpected pid id (0x%02x) measblock #%d",
                        pid, static_cast<int>(blockNumber));
            }
            blk->pid = static_cast<uint16_t>(pid);
            blk->meas_list[words++] = adr & 0xFFFFFF;
            blk->item_size[items++] = q.item_size;
            sum += q.item_size;
        }
        // q.num alone decides how many addresses are taken, so a missing 0 word is only logged.
        // The word is read in any case and has to lie inside the buffer.
        if (bus_get32(q.addresses + 4u * q.num) != 0) {
            syslogx(LOG_ERR_P,
                    "meas_app_convert_seq2MeasList(): no expected NULL at end of copy sequence in "
                    "measblock #%d",
                    static_cast<int>(blockNumber));
        }
        blk->meas_list[words++] = 0;
    }
    blk->meas_list[words++] = 0;
    blk->num_items = items;
    blk->rec_size = static_cast<uint32_t>(4 + sum);
    blk->list_bytes = 4 * words;
    blk->samples_per_rec = 1;
    blk->num_align4 = blk->num_align2 = blk->num_align1 = 0;
    // The block is already filled when this limit is tested, so after -1 its contents must be
    // discarded.
    if (blk->rec_size > MEASCFG_MAX_RECORD) {
        syslogx(LOG_ERR_P, "meas_app_convert_seq2MeasList(): record of measblock #%d has %u bytes",
                static_cast<int>(blockNumber), blk->rec_size);
        return -1;
    }
    return 0;
}

MEASConfiguration* meas_app_load(int index, uint8_t* buffer, uint32_t size) {
    (void)index;
    if (buffer == nullptr) {
        syslogx(LOG_ERR_152_P, "Loading measurement configuration failed");
        return nullptr;
    }
    auto* cfg = static_cast<MEASConfiguration*>(calloc(1, sizeof(MEASConfiguration)));
    if (cfg == nullptr) {
        syslogx(LOG_ERR_152_P, "meas_app_load: out of memory");
        free(buffer);
        return nullptr;
    }
    const Span s{buffer, size};
    // The zeroed 17th byte ends the text. The copy is limited by size because the header length is
    // not checked yet at this point.
    char ident[17] = {};
    memcpy(ident, buffer, size < 16 ? size : 16);
    syslogx(LOG_INFO_152_P, "Loading measurement configuration %s", ident);
    if (!s.has(0, DAT_HDR_V2)) {
        syslogx(LOG_ERR_152_P, "Measurement configuration truncated, %u bytes", size);
        return refuse(buffer, cfg);
    }
    const uint16_t version = bus_get16(buffer + 16);
    const uint16_t stored = bus_get16(buffer + 18);
    // Chains two runs and leaves out bytes 18 and 19, where the stored checksum itself lies: first
    // bytes 0 to 17, then n bytes from offset 20.
    auto crcOver = [&](uint32_t n) {
        return crc16_ccitt_lsb_accu(buffer + 20, n, crc16_ccitt_lsb_accu(buffer, 18, 0xFFFF));
    };
    int layout = 0;  // 2, 3 or -1 (version 2 with the 64-bit mask)
    uint16_t crc = 0;
    if (version == 2) {
        crc = crcOver(46);
        layout = 2;
        // A header can say version 2 and still carry the 64-bit start mask; only the checksum over
        // the longer header tells. Such a file gets the wide start mask, but its block entries
        // keep the 24-byte form. The length is tested first so that the longer checksum stays
        // inside the buffer.
        if (crc != stored && s.has(0, DAT_HDR_V3) && crcOver(52) == stored) {
            crc = stored;
            layout = -1;
        }
    } else if (version == 3) {
        if (!s.has(0, DAT_HDR_V3)) {
            syslogx(LOG_ERR_152_P, "Measurement configuration truncated, %u bytes", size);
            return refuse(buffer, cfg);
        }
        crc = crcOver(52);
        layout = 3;
    } else {
        syslogx(LOG_ERR_152_P, "Measurement configuration has invalid version, %d", version);
        return refuse(buffer, cfg);
    }
    // The checksum covers the header alone. The tables and texts behind it are not proved by it.
    if (crc != stored) {
        syslogx(LOG_ERR_152_P, "Measurement configuration invalid! Checksum is: %X expected: %X ",
                crc, stored);
        return refuse(buffer, cfg);
    }
    syslogx(LOG_INFO_152_P, "Measurement configuration is valid, version %d", layout);
    copyText(cfg->project_file, s, bus_get32(buffer + 20));
    copyText(cfg->asap_name, s, bus_get32(buffer + 24));
    copyText(cfg->pst_name, s, bus_get32(buffer + 28));
    copyText(cfg->user_info, s, bus_get32(buffer + 32));
    cfg->protocol = bus_get16(buffer + 38);
    const uint32_t teleOff = bus_get32(buffer + 40);
    const uint32_t blockOff = bus_get32(buffer + 44);
    const uint32_t condOff = bus_get32(buffer + 48);
    cfg->num_blocks = bus_get16(buffer + 52);
    cfg->num_conditions = bus_get16(buffer + 54);
    if (layout == 2) {
        cfg->glob_start_mask = bus_get16(buffer + 56);
    } else {
        cfg->glob_start_mask =
            (static_cast<uint64_t>(bus_get32(buffer + 56)) << 32) | bus_get32(buffer + 60);
    }
    cfg->pretrigger_time = 0.0f;
    // Counts and offsets come from a file: everything is checked against the file and the
    // record sizes before it is used.
    if (cfg->num_blocks > MEASCFG_MAX_BLOCKS) {
        syslogx(LOG_ERR_152_P, "meas_app_load: %d blocks, at most %u", cfg->num_blocks,
                MEASCFG_MAX_BLOCKS);
        return refuse(buffer, cfg);
    }
    if (cfg->num_conditions > MEASCFG_MAX_CONDITIONS) {
        syslogx(LOG_ERR_152_P, "meas_app_load: %d conditions, at most %u", cfg->num_conditions,
                MEASCFG_MAX_CONDITIONS);
        return refuse(buffer, cfg);
    }
    const uint32_t entry = layout == 3 ? DAT_ENTRY_V3 : DAT_ENTRY_V2;
    // The product cannot overflow, since the block count was limited just before: at most 30 * 255
    // = 7650 bytes.
    if (!s.has(blockOff, entry * cfg->num_blocks)) {
        syslogx(LOG_ERR_152_P, "meas_app_load: block table at 0x%X outside the file (%u bytes)",
                blockOff, size);
        return refuse(buffer, cfg);
    }
    // Without blocks blkInfo stays null, so num_blocks has to be looked at before it is used.
    if (cfg->num_blocks > 0) {
        cfg->blkInfo = static_cast<BlkInfo*>(calloc(cfg->num_blocks, sizeof(BlkInfo)));
        if (cfg->blkInfo == nullptr) {
            syslogx(LOG_ERR_152_P,
                    layout == 2 ? "out of memory, cannot allocate memory for BlkInfo #%d"
                                : "out of memory, cannot allocate memor for BlkInfo #%d",
                    cfg->num_blocks);
            return refuse(buffer, cfg);
        }
    }
    // The entries point into buffer, so each block is converted before the file can be freed.
    MeasCopySeq seqs[MEASCFG_LIST_WORDS];
    for (uint32_t b = 0; b < cfg->num_blocks; ++b) {
        const uint8_t* e = buffer + blockOff + entry * b;
        BlkInfo* blk = &cfg->blkInfo[b];
        const uint32_t seqOff = bus_get32(e);
        copyText(blk->name, s, bus_get32(e + 4));
        blk->raster = meas_app_convraster(bus_get16(e + 8));
        // f steps over the mask, whose width depends on the layout. The fields behind it then have
        // the same offsets in both.
        const uint8_t* f = e + 10;
        if (layout == 3) {
            blk->cond_mask = (static_cast<uint64_t>(bus_get32(f)) << 32) | bus_get32(f + 4);
            f += 8;
        } else {
            blk->cond_mask = bus_get16(f);
            f += 2;
        }
        blk->cond_active = bus_get16(f);
        blk->true_div = bus_get16(f + 2);
        blk->false_div = bus_get16(f + 4);
        blk->blk_id = bus_get16(f + 6);
        const uint16_t numSeqs = bus_get16(f + 10);
        blk->pretrigger = 0;
        blk->tele_blk = layout == 2 ? 0xFFFF : 0;
        // Each sequence takes at least two list words.
        if (numSeqs > MEASCFG_LIST_WORDS / 2) {
            syslogx(LOG_ERR_152_P, "meas_app_load: block #%u has %u copy sequences", b + 1,
                    numSeqs);
            return refuse(buffer, cfg);
        }
        uint32_t off = seqOff;
        for (uint32_t q = 0; q < numSeqs; ++q) {
            if (!s.has(off, 4)) {
                syslogx(LOG_ERR_152_P,
                        "meas_app_load: copy sequence %u of block #%u at 0x%X outside the file", q,
                        b + 1, off);
                return refuse(buffer, cfg);
            }
            const uint16_t n = bus_get16(buffer + off);
            const uint8_t a = buffer[off + 2], bb = buffer[off + 3];
            // The size is a product, and the top two bits of a do not count: a = 0x42 and bb = 2
            // give 2 * 2 = 4 bytes. It can reach 255 * 63, so the range test must come before the
            // cast to 8 bits.
            const uint32_t itemSize = static_cast<uint32_t>(bb) * (a & 0x3F);
            // off + 4 cannot wrap, because the previous test showed that four bytes at off are
            // inside the file.
            if (!s.has(off + 4, 4u * n + 4u) || itemSize == 0 || itemSize > 255) {
                syslogx(LOG_ERR_152_P,
                        "meas_app_load: copy sequence %u of block #%u at 0x%X outside the file", q,
                        b + 1, off);
                return refuse(buffer, cfg);
            }
            seqs[q] = {n, static_cast<uint8_t>(itemSize), buffer + off + 4};
            // The next sequence follows directly: 4 bytes in front, the addresses and the 0 word,
            // so 4 + 12 + 4 = 20 bytes for three addresses.
            off += 4 + 4u * n + 4u;
        }
        if (meas_app_convert_seq2MeasList(b + 1, seqs, numSeqs, blk) != 0) {
            return refuse(buffer, cfg);
        }
    }
    if (cfg->num_conditions > 0) {
        cfg->Conds_ptr = static_cast<BlkInfo*>(calloc(cfg->num_conditions, sizeof(BlkInfo)));
        if (cfg->Conds_ptr == nullptr) {
            syslogx(LOG_ERR_152_P,
                    layout == 2 ? "out of memory, cannot allocate memor for Conds_ptr #%d"
                                : "out of memory, cannot allocate memory for Conds_ptr #%d",
                    cfg->num_conditions);
            return refuse(buffer, cfg);
        }
        // Conditions differ in length, so they can only be found by walking from one to the next.
        uint32_t off = condOff;
        for (uint32_t k = 0; k < cfg->num_conditions; ++k) {
            if (!s.has(off, 8)) {
                syslogx(LOG_ERR_152_P, "meas_app_load: condition %u at 0x%X outside the file", k,
                        off);
                return refuse(buffer, cfg);
            }
            const uint32_t adr = bus_get32(buffer + off);
            const uint32_t itemSize =
                static_cast<uint32_t>(buffer[off + 5]) * (buffer[off + 4] & 0x3F);
            // Must choose the same length as parsePackedConst, or this check would not cover what
            // is read there. A 4-byte value makes the condition 8 + 2 * 4 = 16 bytes long, a
            // 1-byte or 8-byte value 8 + 2 * 1 = 10.
            const uint32_t constLen = itemSize == 2 ? 2 : itemSize == 4 ? 4 : 1;
            if (!s.has(off + 8, 2 * constLen) || itemSize == 0 || itemSize > 255) {
                syslogx(LOG_ERR_152_P, "meas_app_load: condition %u at 0x%X outside the file", k,
                        off);
                return refuse(buffer, cfg);
            }
            uint32_t c1 = 0, c2 = 0;
            const uint8_t* p = parsePackedConst(buffer + off + 8, itemSize, &c1);
            p = parsePackedConst(p, itemSize, &c2);
            meas_app_fillCondition(&cfg->Conds_ptr[k], k, k, adr, static_cast<uint8_t>(itemSize));
            // p stands behind the second constant, which is where the next condition begins.
            off = static_cast<uint32_t>(p - buffer);
        }
    }
    // Offset 0 means that the file has no telemetry section, and teleInfo stays null.
    if (teleOff != 0) {
        if (!s.has(teleOff, DAT_TELE_LEN)) {
            syslogx(LOG_ERR_152_P, "meas_app_load: telemetry section at 0x%X outside the file",
                    teleOff);
            return refuse(buffer, cfg);
        }
        // Zeroed memory matters here: the channel pointers are not in this file, and
        // meas_app_release_TeleChannels must find them null.
        cfg->teleInfo = static_cast<TeleInfo*>(calloc(1, sizeof(TeleInfo)));
        if (cfg->teleInfo == nullptr) {
            syslogx(LOG_ERR_152_P, "meas_app_load: out of memory");
            return refuse(buffer, cfg);
        }
        cfg->TeleInfo_size = sizeof(TeleInfo);
        cfg->teleInfo->baudrate = bus_get32(buffer + teleOff);
        cfg->teleInfo->projectCode = bus_get32(buffer + teleOff + 4);
        cfg->teleInfo->pause = buffer[teleOff + 14];
        cfg->teleInfo->SoftwareID = buffer[teleOff + 15];
    }
    syslogx(LOG_INFO_152_P, "Configuration based on: %s", cfg->project_file);
    return cfg;
}

void meas_app_release_TeleChannels(TeleInfo* t) {
    if (t == nullptr) {
        return;
    }
    // A channel the telemetry has bound stays: the gateway delivers into it and the telemetry
    // keeps its copy of the references. Kept here, it is never lost; the others go.
    static std::vector<ChanData*> bound;
    static std::mutex boundLock;
    // Goes over the addresses of the pointers so that each can be cleared in the record. A second
    // call on the same record then finds nothing to release.
    for (ChanData** c : {&t->lapdist, &t->GPSLat, &t->GPSLong, &t->StartCond, &t->reserved}) {
        if (*c != nullptr && (*c)->listHandle() != 0) {
            // The list is shared by all callers, so adding to it needs the lock.
            std::lock_guard<std::mutex> g(boundLock);
            bound.push_back(*c);
        } else {
            delete *c;
        }
        *c = nullptr;
    }
}

void meas_app_free_MEASConfiguration(MEASConfiguration* cfg) {
    if (cfg == nullptr) {
        return;
    }
    // Must come before teleInfo is freed, because the channel pointers are stored in it.
    meas_app_release_TeleChannels(cfg->teleInfo);
    free(cfg->teleInfo);
    free(cfg->blkInfo);
    free(cfg->Conds_ptr);
    free(cfg);
}

// An XML file that can be read but is refused ends the search; the binary file is not tried then.
// fileSize is set as soon as a file is read, so it can be nonzero although nullptr is returned.
MEASConfiguration* meas_app_get_MEASConfiguration(int index, uint32_t* fileSize) {
    if (fileSize != nullptr) {
        *fileSize = 0;
    }
    if (index < 0 || index >= CFG_MEAS_NUM) {
        return nullptr;
    }
    if (index == 1) {
        error_mgr_clear(ERR_PATH_TELEMETRY);
    }
    const cfg_meas_t& m = cfg_meas[index];
    uint32_t n = 0;
    if (char* xml = fload(m.xml_path, &n); xml != nullptr) {
        if (fileSize != nullptr) {
            *fileSize = n;
        }
        char* noCheck = fload(NO_CHECK_PATH);
        if (noCheck == nullptr) {
            syslogx(LOG_DEBUG_P,
                    "meas_app_get_MEASConfiguration file 'cfg:/no_check.xml' not found");
        }
        MEASConfiguration* cfg = meas_app_xml_load(index, xml, noCheck);
        // Both texts are freed whether or not the reader accepted them, and free accepts a null
        // noCheck.
        free(noCheck);
        free(xml);
        return cfg;
    }
    if (char* dat = fload(m.dat_path, &n); dat != nullptr) {
        if (fileSize != nullptr) {
            *fileSize = n;
        }
        auto* buf = reinterpret_cast<uint8_t*>(dat);
        MEASConfiguration* cfg = meas_app_load(index, buf, n);
        // On failure meas_app_load has already freed the buffer, so freeing it here as well would
        // be a double free.
        if (cfg != nullptr) {
            free(buf);
        }
        return cfg;
    }
    // For measurement 2 a missing file is not logged.
    if (index != 2) {
        syslogx(LOG_DEBUG_P, "meas_app_get_MEASConfiguration file '%s' not found", m.xml_path);
    }
    return nullptr;
}
