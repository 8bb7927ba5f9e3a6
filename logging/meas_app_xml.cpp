/*
 * Turns the XML text of a logging configuration into one MEASConfiguration record.
 * meas_app_xml_load creates a reader, and getConfig walks the tokens and passes known elements to
 * the read functions. These let a prepared tag parser fill shared scratch fields, check the ranges
 * and copy the values into the record. The next parse overwrites the scratch fields, so a value
 * needed later is copied to a local first. Errors travel as exceptions: getConfig releases the
 * unfinished record, and meas_app_xml_load logs and returns null.
 */
#include "logging/meas_app_xml_internal.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus/chan_data.h"
#include "frame/syslogx.h"
#include "frame/xml_reader.h"
#include "logging/meas_app_raster_internal.h"

namespace {

struct RasterName {
    const char* name;
    int value;
};

// The codes are written out because they have a gap: RLAP_SB is 12 and R5us is 14, so the position
// in the table is not the code. Codes 0 to 9 match the order of the periods in rasterPeriodTicks.
constexpr RasterName kRasters[] = {
    {"R1ms", 0},   {"R2ms", 1},    {"R5ms", 2},     {"R10ms", 3},  {"R20ms", 4},
    {"R50ms", 5},  {"R100ms", 6},  {"R200ms", 7},   {"R500ms", 8}, {"R1s", 9},
    {"RSYNC", 10}, {"RLAP", 11},   {"RLAP_SB", 12}, {"R5us", 14},  {"R10us", 15},
    {"R50us", 16}, {"R100us", 17}, {"R500us", 18},  {"RNone", 19},
};

bool isStart(int32_t kind) {
    return kind == XMLTOK_START || kind == XMLTOK_START_ATTR;
}

bool named(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && strcmp(tok.name, name) == 0;
}

}  // namespace

measAppXmlLoad::measAppXmlLoad() = default;

// Deletes the tag parsers before the two value tables, since block_ and teleInfo_ were given
// pointers to those. Members not yet created are null, so this also works after buildParsers
// stopped halfway. cfg_ is already handed out or released by then.
measAppXmlLoad::~measAppXmlLoad() {
    delete scan_;
    delete noCheckScan_;
    delete acqInfo_;
    delete name_;
    delete globStart_;
    delete preTrigger_;
    delete block_;
    delete copySeq_;
    delete adr_;
    delete condition_;
    delete teleInfo_;
    delete rasters_;
    delete teleModes_;
}

// Takes the position from the no-check scanner as soon as that exists, so line and column belong
// to the text being read at that moment; without a scanner both are 0.
void measAppXmlLoad::fail(const char* message) {
    XmlScan* s = noCheckScan_ != nullptr ? noCheckScan_ : scan_;
    throw XmlError(message, s != nullptr ? s->line() : 0, s != nullptr ? s->column() : 0);
}

// Binds each attribute name to a member of this object, where a later parse stores the converted
// value. The number given to a parser equals the attributes or pairs added to it and has to change
// with them. Members of attributes registered with true are preset by readBlock and readTeleInfo,
// so a tag without them does not inherit an earlier value.
void measAppXmlLoad::buildParsers() {
    rasters_ = new XmlVTabParser(static_cast<int>(sizeof kRasters / sizeof kRasters[0]));
    for (const RasterName& r : kRasters) {
        rasters_->addPair(r.name, r.value);
    }
    teleModes_ = new XmlVTabParser(3);
    teleModes_->addPair("VT22", 0);
    teleModes_->addPair("GSM", 1);
    teleModes_->addPair("ETHERNET", 2);

    const int textLen = static_cast<int>(MEASCFG_TEXT_LEN - 1);
    acqInfo_ = new XmlTagParser(5);
    acqInfo_->addAttribute("ident", text_, textLen, XML_TYPE_STRING, false);
    acqInfo_->addAttribute("num_blocks", &numBlocks_, 4, XML_TYPE_INT, false);
    acqInfo_->addAttribute("num_conditions", &numConditions_, 4, XML_TYPE_INT, false);
    acqInfo_->addAttribute("version", &version_, 4, XML_TYPE_INT, false);
    acqInfo_->addAttribute("protocol", &protocol_, 4, XML_TYPE_INT, false);
    name_ = new XmlTagParser(1);
    name_->addAttribute("name", text_, textLen, XML_TYPE_STRING, false);
    globStart_ = new XmlTagParser(1);
    globStart_->addAttribute("idx", &idx_, 4, XML_TYPE_INT, false);
    preTrigger_ = new XmlTagParser(1);
    preTrigger_->addAttribute("time", &time_, 4, XML_TYPE_FLOAT, false);
    block_ = new XmlTagParser(8);
    block_->addAttribute("name", text_, textLen, XML_TYPE_STRING, false);
    block_->addAttribute("idx", &idx_, 4, XML_TYPE_INT, false);
    block_->addAttribute("cond_id", &condId_, 4, XML_TYPE_INT, true);
    block_->addAttribute("num_seqs", &numSeqs_, 4, XML_TYPE_INT, false);
    block_->addAttribute("true_div", &trueDiv_, 2, XML_TYPE_UINT, false);
    block_->addAttribute("false_div", &falseDiv_, 2, XML_TYPE_UINT, false);
    block_->addAttributeVTab("Raster", rasters_, &raster_, 4, false);
    block_->addAttribute("tele_blk", &teleBlk_, 4, XML_TYPE_INT, true);
    copySeq_ = new XmlTagParser(4);
    copySeq_->addAttribute("align", &align_, 4, XML_TYPE_INT, false);
    copySeq_->addAttribute("size", &size_, 4, XML_TYPE_INT, false);
    copySeq_->addAttribute("num", &num_, 4, XML_TYPE_INT, false);
    copySeq_->addAttribute("idx", &idx_, 4, XML_TYPE_INT, false);
    adr_ = new XmlTagParser(2);
    adr_->addAttribute("adr", &adr_value_, 4, XML_TYPE_HEX, false);
    adr_->addAttribute("idx", &idx_, 4, XML_TYPE_INT, false);
    condition_ = new XmlTagParser(4);
    condition_->addAttribute("adr", &adr_value_, 4, XML_TYPE_HEX, false);
    condition_->addAttribute("idx", &idx_, 4, XML_TYPE_INT, false);
    condition_->addAttribute("size", &size_, 4, XML_TYPE_INT, false);
    condition_->addAttribute("pretrigger", &pretrigger_, 4, XML_TYPE_INT, false);
    teleInfo_ = new XmlTagParser(8);
    teleInfo_->addAttribute("baudrate", &baudrate_, 4, XML_TYPE_UINT, false);
    teleInfo_->addAttribute("pause", &pause_, 1, XML_TYPE_UINT, false);
    teleInfo_->addAttribute("projectCode", &projectCode_, 4, XML_TYPE_HEX, false);
    teleInfo_->addAttribute("SoftwareID", &softwareId_, 1, XML_TYPE_HEX, false);
    teleInfo_->addAttribute("TelePort", &telePort_, 2, XML_TYPE_UINT, true);
    teleInfo_->addAttribute("TeleIp", teleIp_, static_cast<int>(sizeof teleIp_ - 1),
                            XML_TYPE_STRING, true);
    teleInfo_->addAttribute("DataRate", &dataRate_, 4, XML_TYPE_UINT, true);
    teleInfo_->addAttributeVTab("TelemetrieMode", teleModes_, &teleMode_, 4, true);
}

void measAppXmlLoad::expectContainer(int32_t kind) {
    if (kind != XMLTOK_END_START) {
        fail("> expected");
    }
}

// Accepts only an element closed within its own tag, because the callers do not look for a
// matching end tag afterwards.
void measAppXmlLoad::expectEmpty(int32_t kind) {
    if (kind != XMLTOK_END_EMPTY) {
        fail("/> expected");
    }
}

// Passes over an unknown element with its content, so that a tag nested in it is not taken for a
// known one at the current level. Uses the scanner of the text being read, as fail does.
void measAppXmlLoad::skipElement(XmlTok_t* tok) {
    XmlScan* s = noCheckScan_ != nullptr ? noCheckScan_ : scan_;
    const int32_t r = s->scanOverTag(tok);
    if (r < 0) {
        fail("XmlScan Error:");
    }
    if (r > 0) {
        fail("unexpected end of document");
    }
}

// Works once per object, since acqSeen_ and the parsers are not reset. The caller gets the record
// only after all checks have passed; on an exception everything attached to it so far is released
// first.
MEASConfiguration* measAppXmlLoad::getConfig(int index, const char* xml, const char* noCheck) {
    (void)index;
    scan_ = new XmlScan(xml);
    cfg_ = static_cast<MEASConfiguration*>(calloc(1, sizeof(MEASConfiguration)));
    if (cfg_ == nullptr) {
        throw XmlError("out of memory");
    }
    try {
        buildParsers();
        XmlTok_t tok{};
        for (;;) {
            const int32_t kind = scan_->getTok(&tok);
            if (kind == XMLTOK_END_DOCUMENT) {
                break;
            }
            if (isStart(kind) && named(tok, "AcqInfo")) {
                readAcqInfo(&tok);
            }
        }
        if (!acqSeen_) {
            fail("AcqInfo not found");
        }
        // Block tags may come in any order and their records start zeroed, so a missing one can
        // only be found after the whole text. With num_blocks 3 and tags for 0 and 2, the error
        // names block #1.
        for (uint32_t b = 0; b < cfg_->num_blocks; ++b) {
            if (!defined_[b]) {
                char text[64];
                snprintf(text, sizeof text, "block #%u not defined", b);
                throw XmlError(text);
            }
        }
        if (noCheck != nullptr) {
            // True just while the second text is read. An exception from readNoCheck skips the
            // reset below, which lets meas_app_xml_load name no_check.xml in its message.
            noCheckFailed_ = true;
            readNoCheck(noCheck);
            noCheckFailed_ = false;
        }
    } catch (...) {
        meas_app_free_MEASConfiguration(cfg_);
        cfg_ = nullptr;
        throw;
    }
    MEASConfiguration* out = cfg_;
    cfg_ = nullptr;
    return out;
}

// Creates the block and condition arrays from the counts in the tag before it reads the children,
// because readBlock and readCondition write into them by index. A second AcqInfo is refused, as it
// would replace arrays already in use.
void measAppXmlLoad::readAcqInfo(XmlTok_t* tok) {
    if (acqSeen_) {
        fail("AcqInfo repeated");
    }
    acqSeen_ = true;
    text_[0] = '\0';
    expectContainer(acqInfo_->parse(scan_));
    snprintf(cfg_->ident, sizeof cfg_->ident, "%s", text_);
    cfg_->protocol = static_cast<uint16_t>(protocol_);
    // Both counts are checked as 32-bit values before they are narrowed to 16 bits, where 65537
    // would turn into 1.
    if (numBlocks_ < 0 || numBlocks_ > static_cast<int32_t>(MEASCFG_MAX_BLOCKS)) {
        throw XmlError("");  // reported by the caller with its second message only
    }
    if (numConditions_ < 0 || numConditions_ > static_cast<int32_t>(MEASCFG_MAX_CONDITIONS)) {
        fail("too many conditions");
    }
    cfg_->num_blocks = static_cast<uint16_t>(numBlocks_);
    cfg_->num_conditions = static_cast<uint16_t>(numConditions_);
    if (numBlocks_ > 0) {
        cfg_->blkInfo =
            static_cast<BlkInfo*>(calloc(static_cast<size_t>(numBlocks_), sizeof(BlkInfo)));
        if (cfg_->blkInfo == nullptr) {
            fail("out of memory");
        }
    }
    if (numConditions_ > 0) {
        cfg_->Conds_ptr =
            static_cast<BlkInfo*>(calloc(static_cast<size_t>(numConditions_), sizeof(BlkInfo)));
        if (cfg_->Conds_ptr == nullptr) {
            fail("out of memory");
        }
    }
    // Indexed by block number and 256 entries long, so MEASCFG_MAX_BLOCKS must not exceed 256.
    memset(defined_, 0, sizeof defined_);
    for (;;) {
        const int32_t kind = scan_->getTok(tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            fail("unexpected end of document");
        }
        if (kind == XMLTOK_END && named(*tok, "AcqInfo")) {
            return;
        }
        if (!isStart(kind)) {
            continue;
        }
        if (named(*tok, "AsapName") || named(*tok, "PstName") || named(*tok, "UserInfo")) {
            char* dest = named(*tok, "AsapName")  ? cfg_->asap_name
                         : named(*tok, "PstName") ? cfg_->pst_name
                                                  : cfg_->user_info;
            text_[0] = '\0';
            expectEmpty(name_->parse(scan_));
            snprintf(dest, MEASCFG_TEXT_LEN, "%s", text_);
        } else if (named(*tok, "GlobStartCond")) {
            expectEmpty(globStart_->parse(scan_));
            // The index becomes a bit position in a 64-bit mask, hence the bound before the shift:
            // index 3 gives the mask 8.
            if (idx_ < 0 || idx_ >= static_cast<int32_t>(MEASCFG_MAX_CONDITIONS)) {
                fail("condition index too high");
            }
            cfg_->glob_start_mask = uint64_t{1} << idx_;
        } else if (named(*tok, "PreTriggerTime")) {
            expectEmpty(preTrigger_->parse(scan_));
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused as well.
            if (!(time_ >= 0.0f && time_ <= MEASCFG_MAX_PRETRIGGER_S)) {
                fail("pretrigger time out of range");
            }
            cfg_->pretrigger_time = time_;
        } else if (named(*tok, "TeleInfo")) {
            readTeleInfo(tok);
        } else if (named(*tok, "Block")) {
            readBlock(tok);
        } else if (named(*tok, "Condition")) {
            readCondition(tok);
        } else {
            skipElement(tok);
        }
    }
}

void measAppXmlLoad::readTeleInfo(XmlTok_t* tok) {
    if (cfg_->teleInfo == nullptr) {
        cfg_->teleInfo = static_cast<TeleInfo*>(calloc(1, sizeof(TeleInfo)));
        if (cfg_->teleInfo == nullptr) {
            fail("out of memory");
        }
    }
    TeleInfo* t = cfg_->teleInfo;
    meas_app_release_TeleChannels(t);  // a repeated TeleInfo replaces the earlier one whole
    // Has to follow the release: it clears the channel pointers, so the record does not lead to a
    // freed channel if a later step fails.
    memset(t, 0, sizeof *t);
    cfg_->TeleInfo_size = sizeof(TeleInfo);
    telePort_ = 0;
    dataRate_ = 0;
    teleMode_ = 0;
    teleIp_[0] = '\0';
    text_[0] = '\0';
    const int32_t kind = teleInfo_->parse(scan_);
    if (kind == XMLTOK_END_START) {
        for (;;) {
            const int32_t k = scan_->getTok(tok);
            if (k == XMLTOK_END_DOCUMENT) {
                fail("unexpected end of document");
            }
            if (k == XMLTOK_END && named(*tok, "TeleInfo")) {
                break;
            }
            if (!isStart(k)) {
                continue;
            }
            ChanData** slot = named(*tok, "lapdist")     ? &t->lapdist
                              : named(*tok, "GPSLat")    ? &t->GPSLat
                              : named(*tok, "GPSLong")   ? &t->GPSLong
                              : named(*tok, "StartCond") ? &t->StartCond
                                                         : nullptr;
            if (slot == nullptr) {
                skipElement(tok);
                continue;
            }
            // The telemetry binds the channel when it starts; a repeated tag replaces the
            // earlier one, which nothing has bound yet.
            ChanData* c = new ChanData(scan_, tok);
            // Deleted only after the new channel has been built. If its constructor throws, the
            // slot still holds the old channel for the release in getConfig.
            delete *slot;
            *slot = c;
        }
    }
    t->baudrate = baudrate_;
    t->projectCode = projectCode_;
    t->pause = static_cast<uint8_t>(pause_);
    t->SoftwareID = static_cast<uint8_t>(softwareId_);
    t->DataRate = dataRate_;
    t->TelemetrieMode = static_cast<uint8_t>(teleMode_);
    // The address is stored in network byte order, as inet_pton yields it, while the port stays in
    // host order. A TelePort without TeleIp is ignored, and both members keep the 0 from the
    // memset.
    if (teleIp_[0] != '\0') {
        in_addr a{};
        if (inet_pton(AF_INET, teleIp_, &a) != 1) {
            fail("TeleIp is no IPv4 address");
        }
        t->TeleIp = a.s_addr;
        t->TelePort = static_cast<uint16_t>(telePort_);
    }
}

// Works in two stages: the attributes first, then the measurement list, which is built after the
// end tag from the seq arrays filled by readCopySeq. So CopySeq tags may come in any order and the
// list still follows their idx. A repeated Block index starts again from a zeroed record.
void measAppXmlLoad::readBlock(XmlTok_t* tok) {
    condId_ = -1;
    teleBlk_ = -1;
    text_[0] = '\0';
    expectContainer(block_->parse(scan_));
    if (idx_ < 0 || idx_ >= cfg_->num_blocks) {
        fail("block index too high");
    }
    if (condId_ < -1 || condId_ >= static_cast<int32_t>(MEASCFG_MAX_CONDITIONS)) {
        fail("condition index too high");
    }
    BlkInfo* blk = &cfg_->blkInfo[idx_];
    memset(blk, 0, sizeof *blk);
    blk->blk_id = static_cast<uint16_t>(idx_ + 1);
    blk->tele_blk = teleBlk_ == -1 ? 0xFFFF : static_cast<uint16_t>(teleBlk_);
    snprintf(blk->name, sizeof blk->name, "%s", text_);
    blk->false_div = static_cast<uint16_t>(falseDiv_);
    blk->true_div = static_cast<uint16_t>(trueDiv_);
    blk->raster = static_cast<uint32_t>(raster_);
    // One bit per condition: cond_id 5 gives 0x20. Without cond_id the preset -1 leads to an empty
    // mask.
    blk->cond_mask = condId_ >= 0 ? uint64_t{1} << condId_ : 0;
    blk->cond_active = 1;
    blk->pretrigger = 0;
    defined_[idx_] = 1;
    if (numSeqs_ > kMaxSeqs) {
        fail("too many copy sequences");
    }
    if (numSeqs_ < 0) {
        fail("attribute has wrong number");
    }
    const int numSeqs = numSeqs_;
    // Kept in a local because the CopySeq and adr tags read below store their own index in idx_.
    const int blockIdx = idx_;
    // Sequences and addresses that the file leaves out stay empty.
    memset(seqAdr_, 0, sizeof seqAdr_);
    memset(seqNum_, 0, sizeof seqNum_);
    memset(seqSize_, 0, sizeof seqSize_);
    memset(seqAlign_, 0, sizeof seqAlign_);
    for (;;) {
        const int32_t kind = scan_->getTok(tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            fail("unexpected end of document");
        }
        if (kind == XMLTOK_END && named(*tok, "Block")) {
            break;
        }
        if (!isStart(kind)) {
            continue;
        }
        if (named(*tok, "CopySeq")) {
            readCopySeq(tok, numSeqs);
        } else {
            skipElement(tok);
        }
    }
    blk = &cfg_->blkInfo[blockIdx];
    // The top byte of the first address is the pid; the list below keeps only the lower 24 bits.
    // 0xC0001234 gives pid 0xC0 and list word 0x001234. Without sequences the pid is 0.
    blk->pid = static_cast<uint16_t>(seqAdr_[0][0] >> 24);
    // A sequence takes one size word, its addresses and a closing 0, and one more 0 ends the list.
    // Two sequences with 2 and 3 addresses give 4 + 5 + 1 = 10 words.
    uint32_t words = 0, items = 0;
    uint64_t sum = 0;
    for (int q = 0; q < numSeqs; ++q) {
        const uint32_t n = static_cast<uint32_t>(seqNum_[q]);
        // Tested before anything is written. The 3 covers the size word, the closing 0 of the
        // sequence and the final 0 of the list, so that last word always has its place.
        if (words + n + 3 > MEASCFG_LIST_WORDS || items + n > MEASCFG_ITEMS) {
            fail("too many list entries");
        }
        const int32_t size = seqSize_[q];
        // The sign tells whether alignment and size agree: size 4 with align 4 is stored as -4,
        // with align 2 as 4.
        blk->meas_list[words++] = static_cast<uint32_t>(seqAlign_[q] == size ? -size : size);
        for (uint32_t a = 0; a < n; ++a) {
            blk->meas_list[words++] = seqAdr_[q][a] & 0xFFFFFF;
            blk->item_size[items++] = static_cast<uint8_t>(size);
            sum += static_cast<uint32_t>(size);
        }
        blk->meas_list[words++] = 0;
        if (seqAlign_[q] == 4) {
            blk->num_align4 = static_cast<uint16_t>(blk->num_align4 + n);
        } else if (seqAlign_[q] == 2) {
            blk->num_align2 = static_cast<uint16_t>(n);
        } else if (seqAlign_[q] == 1) {
            blk->num_align1 = static_cast<uint16_t>(n);
        }
    }
    blk->meas_list[words++] = 0;
    blk->list_bytes = 4 * words;
    blk->num_items = items;
    blk->samples_per_rec = meas_app_samples_per_rec(blk->raster);
    // Four bytes for the timestamp plus the samples of all items: items of 4, 4 and 2 bytes with 5
    // samples each give 5 * 10 + 4 = 54. The 64-bit product cannot wrap before the limit is
    // tested. fifo_data_request sizes its records by the same rule.
    const uint64_t rec = static_cast<uint64_t>(blk->samples_per_rec) * sum + 4;
    if (rec > MEASCFG_MAX_RECORD) {
        fail("record too large");
    }
    blk->rec_size = static_cast<uint32_t>(rec);
}

// Fills row idx of the seq arrays. Addresses are placed by their own idx, whatever their order in
// the text; one that is left out stays 0 but still takes a list entry in readBlock.
void measAppXmlLoad::readCopySeq(XmlTok_t* tok, int numSeqs) {
    expectContainer(copySeq_->parse(scan_));
    if (idx_ < 0 || idx_ >= numSeqs) {
        fail("CopySeq index too high");
    }
    if (num_ > kMaxAddresses) {
        fail("too many addresses");
    }
    if (num_ < 0 || size_ <= 0 || size_ > 255) {
        fail("attribute has wrong number");
    }
    const int q = idx_;
    seqAlign_[q] = align_;
    seqSize_[q] = size_;
    seqNum_[q] = num_;
    // A repeated CopySeq with the same index must not keep addresses of the earlier one.
    memset(seqAdr_[q], 0, sizeof seqAdr_[q]);
    for (;;) {
        const int32_t kind = scan_->getTok(tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            fail("unexpected end of document");
        }
        if (kind == XMLTOK_END && named(*tok, "CopySeq")) {
            return;
        }
        if (!isStart(kind)) {
            continue;
        }
        if (named(*tok, "adr")) {
            expectEmpty(adr_->parse(scan_));
            if (idx_ < 0 || idx_ >= seqNum_[q]) {
                fail("address index too high");
            }
            seqAdr_[q][idx_] = adr_value_;
        } else {
            skipElement(tok);
        }
    }
}

void measAppXmlLoad::readCondition(XmlTok_t*) {
    expectEmpty(condition_->parse(scan_));
    if (idx_ < 0 || idx_ >= cfg_->num_conditions) {
        fail("block index too high");
    }
    // The size is narrowed to 8 bits below, so larger values are refused here.
    if (size_ <= 0 || size_ > 255) {
        fail("attribute has wrong number");
    }
    BlkInfo* c = &cfg_->Conds_ptr[idx_];
    meas_app_fillCondition(c, static_cast<uint32_t>(idx_), static_cast<uint32_t>(idx_ + 1),
                           adr_value_, static_cast<uint8_t>(size_));
    c->pretrigger = static_cast<uint16_t>(pretrigger_);
}

// Looks for the project file name; if there is none, project_file stays empty and no error is
// raised. Creating noCheckScan_ switches fail and skipElement over to this text.
void measAppXmlLoad::readNoCheck(const char* text) {
    noCheckScan_ = new XmlScan(text);
    XmlTok_t tok{};
    bool inside = false;
    for (;;) {
        const int32_t kind = noCheckScan_->getTok(&tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            return;
        }
        if (kind == XMLTOK_END && named(tok, "UncheckedContent")) {
            inside = false;
            continue;
        }
        if (!isStart(kind)) {
            continue;
        }
        // A tag of kind XMLTOK_START is entered like UncheckedContent, whatever its name, instead
        // of being skipped with its content. The project file name is therefore taken only from
        // tags of the other start kind.
        if (named(tok, "UncheckedContent") || kind == XMLTOK_START) {
            inside = true;
            continue;
        }
        if (inside && named(tok, "PitvaneProjectFileName")) {
            text_[0] = '\0';
            expectEmpty(name_->parse(noCheckScan_));
            snprintf(cfg_->project_file, sizeof cfg_->project_file, "%s", text_);
        } else {
            skipElement(&tok);
        }
    }
}

// Turns the reader's exceptions into log lines and a null result. The reader lives on the heap,
// which spares the stack its address table of 20 * 200 * 4 = 16000 bytes. Index 0 is reported as
// M01.
MEASConfiguration* meas_app_xml_load(int index, const char* xml, const char* noCheck) {
    measAppXmlLoad* reader = new (std::nothrow) measAppXmlLoad();
    if (reader == nullptr) {
        syslogx(LOG_ERR_P, "measAppXmlLoad(%d): %s", index + 1, "out of memory");
        return nullptr;
    }
    MEASConfiguration* cfg = nullptr;
    try {
        cfg = reader->getConfig(index, xml, noCheck);
    } catch (const std::bad_alloc&) {
        syslogx(LOG_ERR_P, "measAppXmlLoad(%d): %s", index + 1, "out of memory");
    } catch (const XmlError& e) {
        // With an empty text, as readAcqInfo throws for a wrong block count, only the general
        // message below is logged.
        if (e.what()[0] != '\0') {
            if (reader->noCheckFailed()) {
                syslogx(LOG_ERR_P, "measAppXmlLoad(%d): no_check.xml %s", index + 1, e.what());
            } else {
                syslogx(LOG_ERR_P, "measAppXmlLoad(%d): %s", index + 1, e.what());
            }
        }
    }
    delete reader;
    if (cfg == nullptr) {
        syslogx(LOG_ERR_P,
                "meas_app_xml_load(): parsing logging configuration failed, no measurement for "
                "M0%d",
                index + 1);
    }
    return cfg;
}
