/*
 * Measures channels through the gateway and holds their latest values for the display.
 * DisplayDataManager::addData sorts channels by source and rate into lists, createMeaslists builds
 * the address table of each list, and startMeasurement hands the tables to the gateway; the calls
 * must come in that order. The gateway's callbacks return with the list as context, and readCyclic
 * spreads each sample over the list's channels. A DisplayData keeps the raw value and converts it
 * when a reader asks. After stopMeasurement a list handed to the gateway belongs to its stop
 * reply, which deletes it.
 */
#include "display/display_data.h"

#include <cstring>

#include "bus/gw_meas.h"
#include "bus/sat_conv.h"

namespace {

// Shared by all channels: the attribute table of the channel tag and its type table, made with
// the first channel and released with the last.
int g_instances = 0;
XmlVTabParser* g_types = nullptr;
XmlTagParser* g_parser = nullptr;
// The attribute tables point into this one buffer, so each parse writes here and the constructor
// copies the result out before the next channel is parsed.
struct Temp {
    ChanValueAttrs value;
    ChanTextAttrs text;
} g_tmp;

void acquireParsers() {
    // Only the step from 0 to 1 creates the tables; later channels just raise the count. Each call
    // needs exactly one releaseParsers.
    if (g_instances++ != 0) {
        return;
    }
    g_types = chan_new_type_table();
    g_parser = new XmlTagParser(11);
    chan_add_value_attributes(g_parser, g_types, &g_tmp.value, false);
    chan_add_text_attributes(g_parser, &g_tmp.text, true);
}

void releaseParsers() {
    if (--g_instances == 0) {
        delete g_parser;
        delete g_types;
        g_parser = nullptr;
        g_types = nullptr;
    }
}

// The functions sit at the index of their callback kind; the remaining entries stay zero.
const gw_callback_list_t cdataman_callbacks = [] {
    gw_callback_list_t l{};
    l.entry[GW_CB_DATA] = {c2cpp_readCyclic, 100};
    l.entry[GW_CB_STOP] = {c2cpp_stopMeas, 100};
    l.entry[GW_CB_START] = {c2cpp_startMeas, 100};
    return l;
}();

}  // namespace

DisplayData::DisplayData(XmlScan* scan) {
    acquireParsers();
    // The buffer still holds the texts of the channel parsed before; without this a tag lacking a
    // name or vtab would inherit them.
    g_tmp.text.name[0] = '\0';
    g_tmp.text.vtab[0] = '\0';
    try {
        body_ = g_parser->parse(scan) == XMLTOK_END_START ? 1 : 0;
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the count taken
        // above is given back here.
        releaseParsers();
        throw;
    }
    adr_ = g_tmp.value.adr;
    mask_ = g_tmp.value.mask;
    type_ = convDataType(static_cast<uint32_t>(g_tmp.value.type));
    memcpy(coeff_, g_tmp.value.coeff, sizeof coeff_);
    memcpy(name_, g_tmp.text.name, sizeof name_);
    memcpy(vtab_, g_tmp.text.vtab, sizeof vtab_);
    // Forces a terminator in the last byte, since the fixed-size copies would also take over a
    // text that fills the whole field.
    name_[DISPDATA_TEXT_SIZE - 1] = '\0';
    vtab_[DISPDATA_TEXT_SIZE - 1] = '\0';
    init();
}

DisplayData::DisplayData(uint32_t adr, uint32_t mask, uint32_t type, float b, float c) {
    acquireParsers();
    adr_ = adr;
    mask_ = mask;
    // Types beyond CHAN_BOOL become CHAN_INVALID instead of being kept as unknown numbers.
    type_ = static_cast<int32_t>(type <= CHAN_BOOL ? type : uint32_t{CHAN_INVALID});
    coeff_[1] = b;
    coeff_[2] = c;
    coeff_[5] = 1.0f;
    init();
}

DisplayData::~DisplayData() {
    releaseParsers();
}

void DisplayData::init() {
    // The shift is derived from the mask, so both constructors have to set mask_ before they call
    // init.
    shift_ = chan_mask_shift(mask_);
    valid_ = 0;
    physValid_ = 0;
    raw_.f = 0.0;
    raw_.u = 0;
    phys_ = 0.0;
}

chan_dtype_e DisplayData::convDataType(uint32_t typeEnum) {
    return ChanData::convDataType(static_cast<TypeEnum_t>(typeEnum));
}

chan_dtype_e DisplayData::convDataTypeMeasCalInfo(uint32_t t) {
    // Here the index is the type number of the other numbering: 3 gives CHAN_SINT16, and 7 or more
    // gives CHAN_INVALID.
    static const chan_dtype_e map[] = {CHAN_UINT8,  CHAN_SINT8,  CHAN_UINT16, CHAN_SINT16,
                                       CHAN_UINT32, CHAN_SINT32, CHAN_FLOAT};
    return t < 7 ? map[t] : CHAN_INVALID;
}

// Expects the caller to hold the list's lock. The conversion is only marked as outdated, so
// samples nobody reads cost no arithmetic.
void DisplayData::putLocked(const uint8_t* p) {
    const ChanRaw before = raw_;
    const uint8_t wasValid = valid_;
    chan_value_put(static_cast<uint32_t>(type_), p, &raw_);
    physValid_ = 0;
    valid_ = 1;
    // Reports the first sample after an invalid phase and then only samples whose raw value
    // differs. The callback runs with the lock held, so it must not call a getter of a channel in
    // the same list: std::mutex is not recursive and would block.
    if (onChange_ != nullptr && (wasValid == 0 || std::memcmp(&before, &raw_, sizeof raw_) != 0)) {
        onChange_();
    }
}

void DisplayData::putData(const uint8_t* p) {
    // A channel has a lock only after addData has put it in a list; before that it is used without
    // one.
    if (lock_ != nullptr) {
        std::lock_guard<std::mutex> g(*lock_);
        putLocked(p);
    } else {
        putLocked(p);
    }
}

void DisplayData::setTimeout() {
    // An empty unique_lock owns nothing, so one scope serves channels with and without a lock.
    std::unique_lock<std::mutex> g;
    if (lock_ != nullptr) {
        g = std::unique_lock<std::mutex>(*lock_);
    }
    timeoutLocked();
}

void DisplayData::timeoutLocked() {
    const uint8_t wasValid = valid_;
    // Raw and physical values stay as they were; readers learn from the valid flag that they are
    // old. The callback fires only on the step from valid to invalid, not on repeated time-outs.
    valid_ = 0;
    if (wasValid != 0 && onChange_ != nullptr) {
        onChange_();
    }
}

uint8_t DisplayData::getMeasUpdateState() const {
    if (lock_ != nullptr) {
        std::lock_guard<std::mutex> g(*lock_);
        return valid_;
    }
    return valid_;
}

void DisplayData::convertLocked() {
    // Mask and shift cut the channel out of the raw value before the coefficients turn it into the
    // physical one.
    phys_ = chan_phys(coeff_, chan_value_x(static_cast<uint32_t>(type_), mask_, shift_, raw_));
    physValid_ = 1;
}

void DisplayData::updateData() {
    std::unique_lock<std::mutex> g;
    if (lock_ != nullptr) {
        g = std::unique_lock<std::mutex>(*lock_);
    }
    // Converts regardless of physValid_, unlike getQuantData, which reuses the cached result until
    // the next sample arrives.
    convertLocked();
}

void DisplayData::getQuantData(double& out) {
    std::unique_lock<std::mutex> g;
    if (lock_ != nullptr) {
        g = std::unique_lock<std::mutex>(*lock_);
    }
    if (physValid_ == 0) {
        convertLocked();
    }
    out = phys_;
}

void DisplayData::getQuantData(uint32_t& out) {
    double v;
    // The double overload takes and releases the lock itself; the integer conversion then works on
    // a local copy. Taking the lock here as well would deadlock.
    getQuantData(v);
    out = sat_conv<uint32_t>(v);
}

void DisplayData::getQuantData(int32_t& out) {
    double v;
    getQuantData(v);
    out = sat_conv<int32_t>(v);
}

void DisplayData::getRawData(uint32_t& out) const {
    std::unique_lock<std::mutex> g;
    if (lock_ != nullptr) {
        g = std::unique_lock<std::mutex>(*lock_);
    }
    // Delivers the value without mask, shift or coefficients, unlike getQuantData.
    out = chan_raw_u32(static_cast<uint32_t>(type_), raw_);
}

void DisplayData::getRawData(int32_t& out) const {
    std::unique_lock<std::mutex> g;
    if (lock_ != nullptr) {
        g = std::unique_lock<std::mutex>(*lock_);
    }
    out = chan_raw_i32(static_cast<uint32_t>(type_), raw_);
}

void DisplayData::getRawData(double& out) const {
    std::unique_lock<std::mutex> g;
    if (lock_ != nullptr) {
        g = std::unique_lock<std::mutex>(*lock_);
    }
    out = chan_raw_f64(static_cast<uint32_t>(type_), raw_);
}

CDataList::CDataList(uint16_t src, uint16_t r, DisplayDataManager* m)
    : source(src), rate(r), manager(m) {}

// A list owns its channels. They must not outlive it, because their lock_ points to the mutex
// inside the list.
CDataList::~CDataList() {
    for (DisplayData* head : {items32, items16, items8}) {
        while (head != nullptr) {
            DisplayData* next = head->next_;
            delete head;
            head = next;
        }
    }
    delete[] adrList;
}

DisplayDataManager::DisplayDataManager() {
    client_ = gw_connect(&cdataman_callbacks);
}

DisplayDataManager::~DisplayDataManager() {
    // Once disconnected the gateway calls none of the lists again.
    gw_disconnect(client_);
    client_ = nullptr;
    CDataList* l = lists_;
    lists_ = nullptr;
    while (l != nullptr) {
        CDataList* next = l->nextList;
        delete l;
        l = next;
    }
    while (orphans_ != nullptr) {
        DisplayData* next = orphans_->next_;
        delete orphans_;
        orphans_ = next;
    }
}

// Takes ownership of the channel, which is later deleted with its list or with the orphans. All
// channels have to be added before createMeaslists, since adrListLen counts words here and bytes
// afterwards.
void DisplayDataManager::addData(DisplayData* channel, uint16_t rate) {
    if (channel == nullptr) {
        return;
    }
    // The top byte of the address is the source and the lower 24 bits are the address within it:
    // 0x05001234 is 0x001234 at source 5.
    const auto source = static_cast<uint16_t>(channel->adr_ >> 24);
    CDataList* list = nullptr;
    for (CDataList* l = lists_; l != nullptr; l = l->nextList) {
        // adrListLen * 4 is the table size in bytes. A full list is passed over, so one source and
        // rate can have several lists.
        if (l->source == source && l->rate == rate && l->adrListLen * 4u < l->maxLen) {
            list = l;
            break;
        }
    }
    if (chan_dtype_size(static_cast<uint32_t>(channel->type_)) == 0) {
        // Never measured: the channel stays invalid.
        channel->next_ = orphans_;
        orphans_ = channel;
        return;
    }
    DisplayData** head = nullptr;
    uint16_t* count = nullptr;
    if (list == nullptr) {
        list = new CDataList(source, rate, this);
        // getStatus walks the chain under the same lock, so it sees the new list either completely
        // linked or not at all.
        std::lock_guard<std::mutex> g(lock_);
        list->nextList = lists_;
        lists_ = list;
        ++listCount_;
    }
    switch (channel->type_) {
        case CHAN_SINT8:
        case CHAN_UINT8:
        case CHAN_BOOL:
            head = &list->items8;
            count = &list->count8;
            break;
        case CHAN_SINT16:
        case CHAN_UINT16:
            head = &list->items16;
            count = &list->count16;
            break;
        default:
            head = &list->items32;
            count = &list->count32;
            break;
    }
    // The first channel of a width opens a group, which takes two extra words: the group word in
    // front and the closing zero.
    if (*count == 0) {
        list->adrListLen = static_cast<uint16_t>(list->adrListLen + 2);
    }
    list->adrListLen = static_cast<uint16_t>(list->adrListLen + 1);
    ++*count;
    // Inserted at the front, so a chain runs in the reverse order of adding. That does no harm,
    // because the address table and readCyclic both follow the same chain.
    channel->next_ = *head;
    channel->lock_ = &list->lock;
    *head = channel;
}

// Must run once per list, because it turns adrListLen from words into bytes. One 32-bit and two
// 8-bit channels give (2 + 1) + (2 + 2) = 7 words; with the final zero that is 8 words or 32
// bytes, and the sample has 4 + 4 + 2 = 10 bytes.
void DisplayDataManager::createMeaslists() {
    for (CDataList* l = lists_; l != nullptr; l = l->nextList) {
        if (l->source == 0) {
            continue;
        }
        l->sampleSize = static_cast<uint16_t>(4 + 4 * l->count32 + 2 * l->count16 + l->count8);
        // Computed before the next line changes the unit of adrListLen.
        const uint32_t words = l->adrListLen + 1u;
        l->adrListLen = static_cast<uint16_t>(l->adrListLen * 4 + 4);
        delete[] l->adrList;
        l->adrList = new uint32_t[words];
        uint32_t i = 0;
        // Read as signed 32-bit numbers the group words are -4, -2 and -1, matching the widths in
        // bytes. The order 32, 16, 8 fixes the sample layout that readCyclic steps through, so
        // both must change together.
        const struct {
            DisplayData* head;
            uint32_t groupWord;
        } groups[] = {
            {l->items32, 0xFFFFFFFCu}, {l->items16, 0xFFFFFFFEu}, {l->items8, 0xFFFFFFFFu}};
        for (const auto& grp : groups) {
            if (grp.head == nullptr) {
                continue;
            }
            l->adrList[i++] = grp.groupWord;
            for (DisplayData* d = grp.head; d != nullptr; d = d->next_) {
                l->adrList[i++] = d->adr_ & 0x00FFFFFFu;
            }
            l->adrList[i++] = 0;
        }
        // A second zero after the last group's own ends the whole table.
        l->adrList[i++] = 0;
    }
}

void DisplayDataManager::startMeasurement() {
    for (CDataList* l = lists_; l != nullptr; l = l->nextList) {
        if (l->source == 0 || l->adrList == nullptr) {
            continue;
        }
        // The list itself is passed as context, which is how the c2cpp functions find it again.
        l->handle = gw_setup_list(client_, l->adrList, l, l->adrListLen, l->rate, l->source, 0, 0,
                                  1, 4, l->sampleSize, 5);
    }
    gw_start_all(client_);
}

void DisplayDataManager::stopMeasurement() {
    CDataList* keep = nullptr;
    {
        // The chain is detached under the lock, which is released before the gateway is told to
        // stop, since readCyclic may need it meanwhile.
        std::lock_guard<std::mutex> g(lock_);
        CDataList* l = lists_;
        lists_ = nullptr;
        while (l != nullptr) {
            CDataList* next = l->nextList;
            // State 2 makes readCyclic ignore further samples and is the condition under which
            // replyStop deletes the list.
            l->state = 2;
            // Source 0 was never set up at the gateway, so no stop reply would come to delete this
            // list.
            if (l->source == 0) {
                delete l;
            } else {
                l->nextList = keep;
                keep = l;
            }
            l = next;
        }
    }
    // The stop replies delete the remaining lists; they are no longer in the chain.
    gw_kill_all_lists(client_);
}

void DisplayDataManager::readCyclic(uint32_t status, const uint8_t* sample, CDataList* list) {
    // Samples count only between the start reply and the stop request.
    if (list == nullptr || list->state != 1) {
        return;
    }
    if (status == 0) {
        if (sample == nullptr) {
            return;
        }
        // One lock covers all channels of the list, so a reader cannot change or read a channel
        // while it is half updated.
        std::lock_guard<std::mutex> g(list->lock);
        list->consecutiveTimeouts = 0;
        list->valid = 1;
        // The channel data begin after the first four bytes, which sampleSize includes as its
        // leading 4.
        const uint8_t* p = sample + 4;
        for (DisplayData* d = list->items32; d != nullptr; d = d->next_, p += 4) {
            d->putLocked(p);
        }
        for (DisplayData* d = list->items16; d != nullptr; d = d->next_, p += 2) {
            d->putLocked(p);
        }
        for (DisplayData* d = list->items8; d != nullptr; d = d->next_, p += 1) {
            d->putLocked(p);
        }
        return;
    }
    bool timeOut = true;
    // Status 6 is tolerated four times in a row: the fifth makes the channels invalid, and a good
    // sample restarts the count. Another non-zero status invalidates them at once. The counters
    // stop at 0xFFFF instead of wrapping to 0.
    if (status == 6) {
        std::lock_guard<std::mutex> g(lock_);
        if (timeouts_ != 0xFFFF) {
            ++timeouts_;
        }
        if (list->timeouts != 0xFFFF) {
            ++list->timeouts;
        }
        sourceMask_ |= sourceBit(list->source);
        if (list->consecutiveTimeouts < 4) {
            ++list->consecutiveTimeouts;
            timeOut = false;
        }
    }
    if (timeOut) {
        // Taken only after lock_ has been released above, so the two locks are not held together
        // here.
        std::lock_guard<std::mutex> g(list->lock);
        for (DisplayData* head : {list->items32, list->items16, list->items8}) {
            for (DisplayData* d = head; d != nullptr; d = d->next_) {
                d->timeoutLocked();  // the display control waits for its channels' changes
            }
        }
        list->valid = 0;
    }
}

void DisplayDataManager::replyStart(uint32_t status, CDataList* list) {
    if (list != nullptr && status == 0) {
        list->state = 1;
    }
}

void DisplayDataManager::replyStop(uint32_t status, CDataList* list) {
    // State 2 proves that stopMeasurement has already unlinked the list, so deleting it leaves no
    // dangling entry in the chain.
    if (list != nullptr && status == 0 && list->state == 2) {
        list->state = 3;
        delete list;
    }
}

// Sources 0 to 9 share bit 0 and 10 to 31 share bit 1. From 32 each has its own bit, source - 30,
// so 32 gives bit 2 and 61 gives bit 31, which all higher sources share.
uint32_t DisplayDataManager::sourceBit(uint16_t source) {
    if (source <= 9) {
        return 1u << 0;
    }
    if (source <= 31) {
        return 1u << 1;
    }
    if (source <= 61) {
        return 1u << (source - 30);
    }
    return 1u << 31;
}

void DisplayDataManager::getStatus(uint8_t* allValid, uint8_t* anyValid, uint16_t* minTimeouts,
                                   uint16_t* maxTimeouts, uint32_t* totalTimeouts,
                                   uint32_t* sourceMask) const {
    std::lock_guard<std::mutex> g(lock_);
    // These start values are also the answer when there are no lists: all valid is 1, any valid is
    // 0, the minimum is 0xFFFF and the maximum 0. Results whose pointer is null are left out.
    uint8_t all = 1, any = 0;
    uint16_t mn = 0xFFFF, mx = 0;
    for (const CDataList* l = lists_; l != nullptr; l = l->nextList) {
        all = static_cast<uint8_t>(all & l->valid);
        any = static_cast<uint8_t>(any | l->valid);
        mn = l->timeouts < mn ? l->timeouts : mn;
        mx = l->timeouts > mx ? l->timeouts : mx;
    }
    if (allValid != nullptr) {
        *allValid = all;
    }
    if (anyValid != nullptr) {
        *anyValid = any;
    }
    if (minTimeouts != nullptr) {
        *minTimeouts = mn;
    }
    if (maxTimeouts != nullptr) {
        *maxTimeouts = mx;
    }
    if (totalTimeouts != nullptr) {
        *totalTimeouts = timeouts_;
    }
    if (sourceMask != nullptr) {
        *sourceMask = sourceMask_;
    }
}

uint16_t c2cpp_readCyclic(uint32_t status, void* data, void* context) {
    auto* list = static_cast<CDataList*>(context);
    if (list == nullptr || list->manager == nullptr) {
        return 0;
    }
    list->manager->readCyclic(status, static_cast<const uint8_t*>(data), list);
    // 1 tells that the sample was passed to a manager, not that the list accepted it.
    return 1;
}

uint16_t c2cpp_startMeas(uint32_t status, void* /*data*/, void* context) {
    auto* list = static_cast<CDataList*>(context);
    if (list != nullptr && list->manager != nullptr && status == 0) {
        list->state = 1;
    }
    return 0;
}

uint16_t c2cpp_stopMeas(uint32_t status, void* /*data*/, void* context) {
    auto* list = static_cast<CDataList*>(context);
    if (list != nullptr && list->manager != nullptr) {
        // The list may be deleted when this returns and must not be touched afterwards.
        list->manager->replyStop(status, list);
    }
    return 0;
}
