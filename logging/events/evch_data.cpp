/*
 * Turns channel tags into trigger inputs, gathers them into measurement lists per provider and
 * raster, and keeps each input's latest raw value from the gateway's samples. Inputs are added
 * first, then the lists are built, then started. The gateway's callbacks go through the list to
 * its manager, which changes the list's state or passes the sample on for decoding. Address list
 * and decoding walk the same size groups in the same order, which alone ties a sample's bytes to
 * an input. Physical values are computed only when read.
 */
#include "logging/events/evch_data_internal.h"

#include <algorithm>
#include <cstring>

#include "bus/gw_meas.h"
#include "bus/sat_conv.h"

namespace {

// The tag parser and its value table, shared by all inputs: made with the first, deleted with
// the last.
int instances = 0;
XmlVTabParser* types = nullptr;
XmlTagParser* parser = nullptr;
// The parser is given the addresses of these fields once, so the object has to stay in place; each
// tag overwrites it and the input copies out what it needs.
struct Attributes {
    ChanValueAttrs value;
    ChanTextAttrs text;
} attrs;

void makeParser() {
    types = chan_new_type_table();
    parser = new XmlTagParser(11);
    chan_add_value_attributes(parser, types, &attrs.value, false);
    chan_add_text_attributes(parser, &attrs.text, true);
}

void releaseParser() {
    if (--instances == 0) {
        delete parser;
        delete types;
        parser = nullptr;
        types = nullptr;
    }
}

// Size group of a type: 0 for 4-byte, 1 for 2-byte, 2 for 1-byte values.
int groupOf(uint32_t size) {
    return size == 4 ? 0 : (size == 2 ? 1 : 2);
}

}  // namespace

// ---- EventChData ----------------------------------------------------------------------------

EventChData::EventChData(XmlScan* scan) {
    if (instances++ == 0) {
        makeParser();
    }
    try {
        // Removes what the previous tag left, so that an attribute missing here does not take over
        // another input's value.
        attrs = Attributes{};
        if (parser->parse(scan) != XMLTOK_END_EMPTY) {
            throw XmlError("unexpected tag close", scan->line(), scan->column());
        }
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so its share in the parser is
        // given back here.
        releaseParser();
        throw;
    }
    attrs.text.name[EVCH_TEXT_SIZE - 1] = '\0';
    attrs.text.vtab[EVCH_TEXT_SIZE - 1] = '\0';
    memcpy(name_, attrs.text.name, sizeof name_);
    memcpy(vtab_, attrs.text.vtab, sizeof vtab_);
    address_ = attrs.value.adr;
    mask_ = attrs.value.mask;
    shift_ = chan_mask_shift(mask_);
    type_ = ChanData::convDataType(static_cast<TypeEnum_t>(attrs.value.type));
    memcpy(coeff_, attrs.value.coeff, sizeof coeff_);
}

EventChData::~EventChData() {
    releaseParser();
}

void EventChData::putData(const uint8_t* v) {
    ChanRaw raw{};
    // A value that is not accepted leaves both the last raw value and the update flag as they
    // were.
    if (!chan_value_put(type_, v, &raw)) {
        return;
    }
    raw_.store(chan_raw_word(type_, raw), std::memory_order_relaxed);
    updated_.store(1, std::memory_order_release);
}

double EventChData::physical(uint64_t raw) const {
    return chan_phys(coeff_, chan_value_x(type_, mask_, shift_, chan_raw_from_word(type_, raw)));
}

void EventChData::getRawData(uint32_t& out) const {
    out = chan_raw_u32(type_, chan_raw_from_word(type_, raw_.load()));
}

void EventChData::getRawData(int32_t& out) const {
    out = chan_raw_i32(type_, chan_raw_from_word(type_, raw_.load()));
}

void EventChData::getRawData(double& out) const {
    out = chan_raw_f64(type_, chan_raw_from_word(type_, raw_.load()));
}

void EventChData::getQuantData(double& out) {
    // Recomputed by the reader when the raw value has changed since the last computation.
    const uint64_t raw = raw_.load();
    // phys_ is written before physRaw_, so the mark that a result is current is not set ahead of
    // the result.
    if (physRaw_.load() != raw) {
        phys_.store(physical(raw));
        physRaw_.store(raw);
    }
    out = phys_.load();
}

// Goes through the double form: 2.9 reads as 2, and -3.7 as 0.
void EventChData::getQuantData(uint32_t& out) {
    double v;
    getQuantData(v);
    out = sat_conv<uint32_t>(v);
}

void EventChData::getQuantData(int32_t& out) {
    double v;
    getQuantData(v);
    out = sat_conv<int32_t>(v);
}

// ---- CEvDataList ------------------------------------------------------------------------------

CEvDataList::CEvDataList(EventChDataManager* m, uint16_t p, uint16_t r)
    : pid(p), raster(r), manager(m) {}

CEvDataList::~CEvDataList() {
    for (auto* head : group) {
        while (head != nullptr) {
            EventChData* n = head->next;
            delete head;
            head = n;
        }
    }
    delete[] addresses;
}

bool CEvDataList::fits(const EventChData* data) const {
    const int g = groupOf(data->size());
    // The first input of a size group also costs a marker and a closing 0. With 464 bytes, 115
    // words remain beside the final 0: 113 inputs of one size (113 + 2), or 109 when all three
    // sizes occur (109 + 6).
    const int words = length + 1 + (count[g] == 0 ? 2 : 0);
    return 4 * words + 4 <= kCapacity;  // the built list and its final 0
}

// Call only after fits() and before build(), which changes length from words to bytes. The input
// goes to the head of its group, so a group runs in reverse order of arrival.
void CEvDataList::add(EventChData* data) {
    const int g = groupOf(data->size());
    if (count[g] == 0) {
        length += 2;
    }
    length += 1;
    data->next = group[g];
    group[g] = data;
    ++count[g];
}

// Example with two 4-byte, one 2-byte and three 1-byte inputs: the record has 4 + 8 + 2 + 3 = 17
// bytes; the list has 4 + 3 + 5 = 12 words and the final 0, so length becomes 52 bytes.
void CEvDataList::build() {
    recordSize = static_cast<uint16_t>(4 + 4 * count[0] + 2 * count[1] + count[2]);
    const uint16_t words = length;
    addresses = new uint32_t[words + 1];
    int at = 0;
    static const int32_t markers[3] = {-4, -2, -1};
    for (int g = 0; g < 3; ++g) {
        if (count[g] == 0) {
            continue;
        }
        addresses[at++] = static_cast<uint32_t>(markers[g]);
        for (EventChData* d = group[g]; d != nullptr; d = d->next) {
            // The top byte is the provider's PID, which start() passes separately.
            addresses[at++] = d->address() & 0xFFFFFFu;
        }
        addresses[at++] = 0;
    }
    addresses[at] = 0;
    length = static_cast<uint16_t>(4 * words + 4);
}

// Needs build() first, for the addresses, the length in bytes and the record size. The list itself
// is handed over as the context that the callbacks cast back.
void CEvDataList::start(gw_client_t* client) {
    handle = gw_setup_list(client, addresses, this, length, raster, pid, 0, 0, 1, 4, recordSize, 5);
}

// Raw values stay readable; only their validity is withdrawn, until the next good sample.
void CEvDataList::timeoutAll() {
    for (auto* head : group) {
        for (EventChData* d = head; d != nullptr; d = d->next) {
            d->setTimeout();
        }
    }
    dataValid = 0;
}

void CEvDataList::readCyclic(uint32_t error, const uint8_t* sample) {
    if (error == 0 && sample != nullptr) {
        timeouts = 0;
        dataValid = 1;
        // The values follow the 4 bytes that build() counts ahead of them. Another walking order
        // here would give inputs each other's values.
        const uint8_t* p = sample + 4;
        for (auto* head : group) {
            for (EventChData* d = head; d != nullptr; d = d->next) {
                d->putData(p);
                p += d->size();
            }
        }
        return;
    }
    if (error == GW_NO_DATA) {
        if (nodata < 0xFFFF) {
            ++nodata;
        }
        // Four missing samples in a row are tolerated and the fifth invalidates the inputs; a good
        // sample starts the count again. Any other error, or a null sample, invalidates at once.
        if (timeouts < 4) {
            ++timeouts;
            return;
        }
    }
    timeoutAll();
}

// ---- EventChDataManager -----------------------------------------------------------------------

namespace {
const gw_callback_list_t cdataman_callbacks = [] {
    gw_callback_list_t l{};
    l.entry[GW_CB_DATA] = {evch::c2cpp_readCyclic, 100};
    l.entry[GW_CB_STOP] = {evch::c2cpp_stopMeas, 100};
    l.entry[GW_CB_START] = {evch::c2cpp_startMeas, 100};
    return l;
}();
}  // namespace

EventChDataManager::EventChDataManager() : client_(gw_connect(&cdataman_callbacks)) {}

EventChDataManager::~EventChDataManager() {
    // The gateway holds pointers to the lists, so the client is disconnected before they are
    // deleted.
    if (client_ != nullptr) {
        gw_disconnect(client_);
    }
    while (chain_ != nullptr) {
        CEvDataList* n = chain_->next;
        delete chain_;
        chain_ = n;
    }
}

// On true the list owns the input and deletes it; on false it stays with the caller.
bool EventChDataManager::addData(EventChData* data, uint16_t raster) {
    if (data == nullptr || data->size() == 0) {
        return false;
    }
    const auto pid = static_cast<uint16_t>(data->address() >> 24);
    CEvDataList* list = chain_;
    // A full list is passed over, so one provider and raster can have several lists.
    while (list != nullptr && !(list->pid == pid && list->raster == raster && list->fits(data))) {
        list = list->next;
    }
    if (list == nullptr) {
        list = new CEvDataList(this, pid, raster);
        list->next = chain_;
        chain_ = list;
        ++count_;
    }
    list->add(data);
    return true;
}

void EventChDataManager::createMeaslists() {
    for (CEvDataList* l = chain_; l != nullptr; l = l->next) {
        // Inputs with PID 0 are kept in a list, but it is neither built nor started, so they
        // receive no samples.
        if (l->pid != 0) {
            l->build();
        }
    }
}

void EventChDataManager::startMeasurement() {
    if (client_ == nullptr) {
        return;
    }
    for (CEvDataList* l = chain_; l != nullptr; l = l->next) {
        if (l->pid != 0 && l->addresses != nullptr) {
            l->start(client_);
        }
    }
    gw_start_all(client_);
}

void EventChDataManager::stopMeasurement() {
    for (CEvDataList* l = chain_; l != nullptr;) {
        CEvDataList* n = l->next;
        // A list with PID 0 was never started and gets no stop reply, so it is deleted at once.
        // The others must be in state 2 before the gateway is told to end them, because
        // replyStop() deletes only in that state.
        if (l->pid == 0) {
            delete l;
        } else {
            l->state = 2;
        }
        l = n;
    }
    if (client_ != nullptr) {
        gw_kill_all_lists(client_);
    }
    // From here the stopping lists are reachable only through their stop replies.
    chain_ = nullptr;
    count_ = 0;
}

void EventChDataManager::readCyclic(uint32_t error, void* sample, CEvDataList* list) {
    // Samples before a successful start reply or after the stop request are dropped.
    if (list == nullptr || list->state != 1) {
        return;
    }
    if (error == GW_NO_DATA) {
        if (nodata_ < 0xFFFF) {
            ++nodata_;
        }
        const uint16_t pid = list->pid;
        // PIDs below 10 share bit 0 and 10 to 31 share bit 1; from 32 on each has its own bit, 32
        // giving bit 2 and 60 bit 30, while 61 and above share bit 31.
        nodataPids_ |= 1u << (pid < 10 ? 0 : (pid < 32 ? 1 : std::min(pid - 30, 31)));
    }
    list->readCyclic(error, static_cast<const uint8_t*>(sample));
}

void EventChDataManager::replyStart(uint32_t error, CEvDataList* list) {
    if (list != nullptr && error == 0) {
        list->state = 1;
    }
}

void EventChDataManager::replyStop(uint32_t error, CEvDataList* list) {
    if (list != nullptr && error == 0 && list->state == 2) {
        list->state = 3;
        delete list;
    }
}

// Without lists, allValid is true, anyValid false and both extremes 0. The total and the PID mask
// accumulate over the manager's life, including lists already stopped.
void EventChDataManager::getStatus(bool* allValid, bool* anyValid, uint16_t* minNodata,
                                   uint16_t* maxNodata, uint16_t* nodata, uint32_t* pidMask) const {
    bool all = true;
    bool any = false;
    uint16_t lo = 0xFFFF;
    uint16_t hi = 0;
    for (CEvDataList* l = chain_; l != nullptr; l = l->next) {
        all = all && l->dataValid != 0;
        any = any || l->dataValid != 0;
        lo = std::min(lo, l->nodata);
        hi = std::max(hi, l->nodata);
    }
    *allValid = all;
    *anyValid = any;
    *minNodata = chain_ != nullptr ? lo : 0;
    *maxNodata = hi;
    *nodata = nodata_;
    *pidMask = nodataPids_;
}

namespace evch {

uint16_t c2cpp_readCyclic(uint32_t error, void* data, void* list) {
    auto* l = static_cast<CEvDataList*>(list);
    if (l != nullptr) {
        l->manager->readCyclic(error, data, l);
    }
    return 1;
}

uint16_t c2cpp_startMeas(uint32_t error, void*, void* list) {
    auto* l = static_cast<CEvDataList*>(list);
    if (l != nullptr) {
        l->manager->replyStart(error, l);
    }
    return 1;
}

uint16_t c2cpp_stopMeas(uint32_t error, void*, void* list) {
    auto* l = static_cast<CEvDataList*>(list);
    if (l != nullptr) {
        // The list may be deleted by this call and must not be used after it.
        l->manager->replyStop(error, l);
    }
    return 1;
}

}  // namespace evch
