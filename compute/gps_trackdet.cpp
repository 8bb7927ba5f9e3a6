// Track database reader and track detection.
#include "compute/gps_trackdet.h"
#include "compute/gps_trackdet_test_seams.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "compute/gps_trigger.h"
#include "frame/cal_layout.h"
#include "frame/file_util.h"
#include "frame/nvram_dbs.h"
#include "frame/syslogx.h"
#include "frame/xml_reader.h"
#include "platform/rtos/rtos.h"

namespace {

// Loads the known tracks from an XML file and works out which one the vehicle is on.
// gps_trackdet_ini restores the last track id from NVRAM and starts gps_trackdet_task, which reads
// the file through tracksXmlLoad and then runs GpsTrackDetector::cycle four times a second.
// gps_trackdet_get is the other end: it hands positions to the task through act_lat, act_long and
// act_dist, and collects a result once res_new is set. The detector publishes only when its choice
// changes, and writes NVRAM only when the id differs from the stored one.
bool named(const XmlTok_t& tok, const char* name) {
    return tok.name != nullptr && std::strcmp(tok.name, name) == 0;
}

// Both limits are squared, because gps_distCalc_sqr returns squared distances and no root is
// taken: 15000 * 15000 and 50 * 50.
constexpr float kCandidateD2 = 225000000.0f;  // 15 km
constexpr float kInsideD2 = 2500.0f;          // 50 m
constexpr float kMatchTolerance = 100.0f;

// The result and the vehicle data cross between the lap function's raster and the task; the
// result fields are published before res_new (release) and read after it (acquire).
std::atomic<float> trackdet_lat{0.0f};
std::atomic<float> trackdet_long{0.0f};
std::atomic<float> trackdet_tracklen{0.0f};
std::atomic<int32_t> trackdet_trackid{-1};
// 0 means nothing to fetch, 1 a result whose id was already in NVRAM, 2 a result whose id has just
// been stored there.
std::atomic<int32_t> res_new{0};
// Two slots used in turn: the getter fills slot act_cnt & 1 and then counts up, so the task finds
// the last complete sample in the other slot.
std::atomic<float> act_lat[2];
std::atomic<float> act_long[2];
std::atomic<float> act_dist[2];
std::atomic<uint32_t> act_cnt{0};
std::atomic<int32_t> nv_trackId{-1};

}  // namespace

// Tracks that memory holds at most; lowered by tests to meet a file that does not fit.
int64_t gps_trackdet_memoryTracks = INT32_MAX;

// ---------------------------------------------------------------------------------------------
// Reader.

tracksXmlLoad::tracksXmlLoad() = default;

// The track array is not freed here. It belongs to whoever received it from getTracks.
tracksXmlLoad::~tracksXmlLoad() {
    delete scan_;
    delete header_;
    delete track_;
}

// On failure the old array and its content stay as they were, so the caller can go on with what it
// has.
bool tracksXmlLoad::growTracks(int64_t needed) {
    if (capacity_ >= needed) {
        return true;
    }
    if (needed > gps_trackdet_memoryTracks) {
        return false;
    }
    // Twice the need is requested so that tracks arriving one by one do not copy the array each
    // time: a need of 10 gives 20, or 15 if that is the limit. The 64-bit type keeps the doubling
    // from overflowing, and the limit keeps the result within capacity_.
    int64_t cap = 2 * needed;
    cap = cap < gps_trackdet_memoryTracks ? cap : gps_trackdet_memoryTracks;
    tracks_s* grown = new (std::nothrow) tracks_s[static_cast<size_t>(cap)];
    if (grown == nullptr) {
        return false;
    }
    if (count_ > 0) {
        std::memcpy(grown, tracks_, sizeof(tracks_s) * static_cast<size_t>(count_));
    }
    delete[] tracks_;
    tracks_ = grown;
    capacity_ = static_cast<int32_t>(cap);
    return true;
}

void tracksXmlLoad::extendTracks(int32_t needed) {
    if (!growTracks(needed)) {
        throw XmlError("out of memory!!!");
    }
}

void tracksXmlLoad::addTrack(tracks_s** array, float latitude, float longitude, float length,
                             int32_t id) {
    // Must follow getTracks on the same reader, since count_ and capacity_ have to describe the
    // array passed in. Growing frees the old array, so the new address goes back through the same
    // pointer; if growing throws, the caller's pointer is still valid.
    tracks_ = *array;
    extendTracks(count_ + 1);
    // The struct takes longitude before latitude, the reverse of the parameters.
    tracks_[count_] = tracks_s{longitude, latitude, length, id, 0.0f};
    ++count_;
    *array = tracks_;
}

void tracksXmlLoad::readBlock() {
    if (header_->parse(scan_) != XMLTOK_END_START) {
        return;  // closed at once
    }
    if (num_ < 0) {
        throw XmlError("\"num\" out of range", scan_->line(), scan_->column());
    }
    // As many tracks as the header announces may follow, and as many again; room is made for
    // the announced ones only as far as the text can hold track elements ("<track/>" at least),
    // and grows as they arrive.
    const int64_t allowed = 2 * (static_cast<int64_t>(count_) + num_);
    // Eight is the length of "<track/>". A text of 800 characters makes room for at most 101 more
    // tracks here, whatever num claims.
    const int64_t room = static_cast<int64_t>(textLength_ / 8 + 1);
    (void)growTracks(count_ + (num_ < room ? num_ : room));
    XmlTok_t tok{};
    for (;;) {
        const int32_t kind = scan_->getTok(&tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            return;
        }
        if (kind == XMLTOK_START_ATTR && named(tok, "track")) {
            if (track_->parse(scan_) != XMLTOK_END_EMPTY) {
                throw XmlError("/> expected", scan_->line(), scan_->column());
            }
            // Tracks left out for lack of memory count as well, otherwise a file could exceed the
            // limit unnoticed once memory is full.
            if (count_ + static_cast<int64_t>(leftOut_) >= allowed) {
                throw XmlError("parsed more track elements than mentioned in header", scan_->line(),
                               scan_->column());
            }
            // The INT32_MAX test comes first so that count_ + 1 is never formed at the limit. A
            // track without room is only counted, and reading goes on so that the final log can
            // give the full number.
            if (count_ >= capacity_ && (count_ == INT32_MAX || !growTracks(count_ + 1))) {
                ++leftOut_;
                continue;
            }
            tracks_[count_] = tracks_s{long_, lat_, len_, id_, 0.0f};
            ++count_;
        } else if (kind == XMLTOK_END) {
            return;  // the block's end tag (inner end tags are consumed by the skips)
        } else if (kind == XMLTOK_START || kind == XMLTOK_START_ATTR) {
            // Unknown elements, and a track element without attributes, are skipped with their
            // content; otherwise an inner end tag would be taken for the end of the block.
            scan_->scanOverTag(&tok);
        }
    }
}

int32_t tracksXmlLoad::getTracks(char* text, tracks_s** out) {
    textLength_ = std::strlen(text);
    try {
        scan_ = new XmlScan(text);
        header_ = new XmlTagParser(2);
        // The version shares id_ with the track ids; readBlock looks at id_ only after a track has
        // been parsed.
        header_->addAttribute("version", &id_, 4, XML_TYPE_INT, true);
        header_->addAttribute("num", &num_, 4, XML_TYPE_INT, true);
        track_ = new XmlTagParser(5);
        track_->addAttribute("name", name_, 64, XML_TYPE_STRING, true);
        track_->addAttribute("trackId", &id_, 4, XML_TYPE_INT, true);
        track_->addAttribute("latitude", &lat_, 4, XML_TYPE_FLOAT, true);
        track_->addAttribute("longitude", &long_, 4, XML_TYPE_FLOAT, true);
        track_->addAttribute("tracklen", &len_, 4, XML_TYPE_FLOAT, true);

        XmlTok_t tok{};
        bool inTracks = false;
        for (;;) {
            const int32_t kind = scan_->getTok(&tok);
            if (kind == XMLTOK_END_DOCUMENT) {
                break;
            }
            if (!inTracks) {
                if ((kind == XMLTOK_START || kind == XMLTOK_START_ATTR) && named(tok, "Tracks")) {
                    inTracks = true;
                }
                continue;  // the root's own attributes are ignored
            }
            if (kind == XMLTOK_START_ATTR &&
                (named(tok, "BaseTracks") || named(tok, "CustomTracks"))) {
                readBlock();
            } else if (kind == XMLTOK_END && named(tok, "Tracks")) {
                inTracks = false;
            } else if (kind == XMLTOK_START) {
                // This also skips a BaseTracks or CustomTracks element that has no attributes and
                // therefore announces no num.
                scan_->scanOverTag(&tok);
            }
        }
    } catch (const XmlError& e) {
        syslogx(LOG_ERR_P, "getTracks: %s", e.what());
        // A syntax error discards the tracks read so far too. out is not written in this case, so
        // the caller never sees the freed array.
        delete[] tracks_;
        tracks_ = nullptr;
        count_ = 0;
        throw;
    }
    if (leftOut_ > 0) {
        syslogx(LOG_ERR_P, "getTracks: no memory for %d tracks, %d taken", leftOut_, count_);
    }
    *out = tracks_;
    return count_;
}

int32_t xml_load_tracks(const char* text, tracks_s** out) {
    *out = nullptr;
    tracksXmlLoad reader;
    int32_t n = 0;
    tracks_s* tracks = nullptr;
    try {
        n = reader.getTracks(const_cast<char*>(text), &tracks);
        // The track defined in the display menu (its adaptation-page cells).
        if (cal_b_menu_addtrack() == 1) {
            const float lat = cal_menu_trackdet_add_lat(), lon = cal_menu_trackdet_add_long();
            const float len = cal_menu_trackdet_add_laplen();
            syslogx(LOG_INFO_P,
                    "gps_trackdet_task: adding gpstrigger data from variables:(%.6f)(%.6f)%.0fm",
                    static_cast<double>(lat), static_cast<double>(lon), static_cast<double>(len));
            // Works without any track from the file as well: with an empty array, addTrack
            // allocates the first one.
            reader.addTrack(&tracks, lat, lon, len, TRACKS_MENU_ID);
            ++n;
        }
    } catch (const XmlError&) {
        syslogx(LOG_ERR_P,
                "xml_load_tracks(): parsing trackdetection tracks failed, no track detection");
        // Null if getTracks failed, as it has freed its array itself; the file's tracks if only
        // adding the menu track failed.
        delete[] tracks;
        return 0;
    }
    *out = tracks;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Detection.

GpsTrackDetector::GpsTrackDetector(tracks_s* tracks, int32_t count, int32_t rememberedId)
    : tracks_(tracks), count_(count), map_(new (std::nothrow) int32_t[count > 0 ? count : 1]) {
    for (Slot& s : slots_) {
        s = Slot{0.0f, 0.0f, 0, -1};
    }
    if (map_ != nullptr) {
        // If several tracks carry the remembered id, the last one is used.
        for (int32_t k = 0; k < count_; ++k) {
            map_[k] = -1;
            if (tracks_[k].trackId == rememberedId) {
                remembered_ = k;
            }
        }
    }
}

GpsTrackDetector::~GpsTrackDetector() {
    delete[] map_;
    // The detector owns the array from construction on, even if its map could not be allocated.
    delete[] tracks_;
}

void GpsTrackDetector::freeSlot(int32_t k) {
    // map_ and slots_ mirror each other: map_[k] is i exactly when slots_[i].track is k. Both
    // sides are cleared together, and the lap measured so far is dropped with the slot.
    if (map_[k] >= 0) {
        slots_[map_[k]].track = -1;
        map_[k] = -1;
    }
}

// False when no slot is free for the track.
bool GpsTrackDetector::updateCandidate(int32_t k, float distance) {
    if (map_[k] < 0) {
        for (int i = 0; i < kSlots; ++i) {
            if (slots_[i].track < 0) {
                slots_[i] = Slot{0.0f, 0.0f, 0, k};
                map_[k] = i;
                break;
            }
        }
        // With all slots taken the track is not a candidate in this cycle. It is tried again in
        // the next one, and lower indexes get a free slot first.
        if (map_[k] < 0) {
            return false;
        }
    }
    Slot& s = slots_[map_[k]];
    if (tracks_[k].d2 >= kInsideD2) {
        s.inside = 0;
    } else {
        // Only the step from outside to inside the circle counts, so standing within it does not
        // end a lap. Entering at 1200 and again at 5700 gives a diffDist of 4500; an entryDist of
        // 0 means there was no entry yet.
        if (s.inside == 0) {
            if (s.entryDist != 0.0f) {
                s.diffDist = distance - s.entryDist;
            }
            s.entryDist = distance;
        }
        s.inside = 1;
    }
    return true;
}

void GpsTrackDetector::publish(int32_t k, int32_t reason) {
    static const char* const kTexts[] = {
        nullptr,
        "gps_trackdet_task: detected bc match found: %10.6f %10.6f, %8.1f id:%d",
        "gps_trackdet_task: detected bc lapdist triggered: %10.6f %10.6f, %8.1f id:%d",
        "gps_trackdet_task: detected bc nearest track taken: %10.6f %10.6f, %8.1f id:%d",
        "gps_trackdet_task: detected, nvram was taken: %10.6f %10.6f, %8.1f id:%d",
        "gps_trackdet_task: detected bc only track in range: %10.6f %10.6f, %8.1f id:%d",
    };
    // cycle compares with this value, so the same track is not published again in every cycle.
    prevChoice_ = k;
    const tracks_s& t = tracks_[k];
    trackdet_lat.store(t.latitude, std::memory_order_relaxed);
    trackdet_long.store(t.longitude, std::memory_order_relaxed);
    trackdet_tracklen.store(t.tracklen, std::memory_order_relaxed);
    trackdet_trackid.store(t.trackId, std::memory_order_relaxed);
    if (t.trackId == nv_trackId.load()) {
        res_new.store(1, std::memory_order_release);
    } else {
        const int32_t id = t.trackId;
        nv_trackId.store(id);
        nvram_dbs_write(nvram_GpsTrackDet_Elem.id, 0, &id, sizeof id);
        // Stored last and with release, so that a getter that sees it also sees the four fields
        // above.
        res_new.store(2, std::memory_order_release);
    }
    // The empty text at index 0 is not reached, because cycle changes its choice only together
    // with a reason from 1 to 5.
    syslogx(LOG_DEBUG_P, kTexts[reason], static_cast<double>(t.latitude),
            static_cast<double>(t.longitude), static_cast<double>(t.tracklen), t.trackId);
}

void GpsTrackDetector::cycle(float latitude, float longitude, float distance) {
    // Before the first GPS value the lap function hands NaN: no position, like 0.
    if (latitude == 0.0f || longitude == 0.0f || !std::isfinite(latitude) ||
        !std::isfinite(longitude)) {
        return;
    }
    int32_t candidates = 0;
    int32_t only = -1;
    for (int32_t k = 0; k < count_; ++k) {
        tracks_[k].d2 =
            gps_distCalc_sqr(tracks_[k].latitude, tracks_[k].longitude, latitude, longitude);
        if (tracks_[k].d2 >= kCandidateD2) {
            freeSlot(k);
            // The remembered track is given up for good once the vehicle is found outside its
            // range.
            if (k == remembered_) {
                remembered_ = -1;
            }
        } else if (updateCandidate(k, distance)) {
            ++candidates;
            only = k;
        }
    }
    int32_t choice = prevChoice_;
    int32_t why = 0;
    if (candidates == 0) {
        // Away from all tracks the earlier choice stands and nothing is published.
        return;
    }
    // A single track in range needs no lap to confirm it.
    if (candidates == 1) {
        choice = only;
        why = 5;
    } else {
        int32_t nearest = -1;
        int32_t measured = -1;
        for (const Slot& s : slots_) {
            if (s.track < 0) {
                continue;
            }
            const tracks_s& t = tracks_[s.track];
            if (nearest < 0 || t.d2 < tracks_[nearest].d2) {
                nearest = s.track;
            }
            if (s.diffDist != 0.0f) {
                measured = s.track;
                // The distance between two entries must fit the track's length: for a tracklen of
                // 4500, a measured 4580 lies between 4400 and 4600 and matches. The first matching
                // slot ends the search.
                if (s.diffDist > t.tracklen - kMatchTolerance &&
                    s.diffDist < t.tracklen + kMatchTolerance) {
                    choice = s.track;
                    why = 1;
                    break;
                }
            }
        }
        // Without a match, a guess is made only while no reason has been recorded: first the
        // remembered track, then one with a measured lap, then the nearest. Afterwards only a
        // matching lap or a single remaining candidate can change the choice.
        if (why == 0 && reason_ == 0) {
            if (remembered_ != -1) {
                choice = remembered_;
                why = 4;
                remembered_ = -1;
            } else if (measured >= 0) {
                choice = measured;
                why = 2;
            } else {
                choice = nearest;
                why = 3;
            }
        }
    }
    if (why != 0) {
        reason_ = why;
    }
    if (choice != prevChoice_ && choice >= 0) {
        publish(choice, why);
    }
}

// ---------------------------------------------------------------------------------------------
// Interface and task.

void gps_trackdet_ini() {
    trackdet_lat = 0.0f;
    trackdet_long = 0.0f;
    trackdet_tracklen = 0.0f;
    trackdet_trackid = -1;
    res_new = 0;
    int32_t id = -1;
    if (nvram_dbs_read(static_cast<int32_t>(nvram_GpsTrackDet_Elem.id), 0, &id, sizeof id) !=
        static_cast<int32_t>(sizeof id)) {
        // A failed read may have left something in id, so it is set again before the object is
        // rewritten as "no track".
        id = -1;
        nvram_dbs_write(nvram_GpsTrackDet_Elem.id, 0, &id, sizeof id);
        syslogx(LOG_ERR_P, "gps_trackdet_ini(): repaired nv object");
    }
    // Must be set before the task starts, which reads it when it creates the detector.
    nv_trackId = id;
    if (taskSpawn("r_TrackDet", 126, 0x1000000, 10000, gps_trackdet_task) == TASK_ID_NULL) {
        syslogx(LOG_ERR_P, "gps_trackdet_ini(): start of gps_trackdet_task task failed!");
    }
}

int32_t gps_trackdet_get(float latitude, float longitude, float distance, float* trackLat,
                         float* trackLong, float* trackLen, int32_t* trackId) {
    const int32_t pending = res_new.load(std::memory_order_acquire);
    // Each call does one of two things: with no result waiting it hands over the position,
    // otherwise it delivers the result and this position is not passed on.
    if (pending == 0) {
        const uint32_t slot = act_cnt.load(std::memory_order_relaxed) & 1u;
        act_lat[slot].store(latitude, std::memory_order_relaxed);
        act_long[slot].store(longitude, std::memory_order_relaxed);
        act_dist[slot].store(distance, std::memory_order_relaxed);
        // Counting up after the three stores makes the slot visible as a whole to the task, which
        // reads the counter with acquire.
        act_cnt.fetch_add(1, std::memory_order_release);
        return 0;
    }
    if (trackLat != nullptr) {
        *trackLat = trackdet_lat.load(std::memory_order_relaxed);
    }
    if (trackLong != nullptr) {
        *trackLong = trackdet_long.load(std::memory_order_relaxed);
    }
    if (trackLen != nullptr) {
        *trackLen = trackdet_tracklen.load(std::memory_order_relaxed);
    }
    if (trackId != nullptr) {
        *trackId = trackdet_trackid.load(std::memory_order_relaxed);
    }
    // Cleared after the fields are read, even if the caller passed null for some of them; a result
    // is delivered once.
    res_new.store(0, std::memory_order_release);
    return pending;
}

void gps_trackdet_task() {
    while (driveAvailable("cfg:") != 0) {
        taskDelay(1);
    }
    const char* path = "cfg:rtracks.xml";
    if (fexist(path) == 0) {
        syslogx(LOG_ERR_P,
                "gps_trackdet_task: could not find cfg:rtracks.xml, no track detection active");
        return;
    }
    char* text = fload(path);
    tracks_s* tracks = nullptr;
    const int32_t n = text != nullptr ? xml_load_tracks(text, &tracks) : 0;
    free(text);  // the tracks are copied out; the text is not needed any more
    if (n <= 0 || tracks == nullptr) {
        // Room may have been allocated for announced tracks although none followed, so the array
        // can exist with n at 0.
        delete[] tracks;
        syslogx(LOG_WARN_P,
                "gps_trackdet_task: cfg:rtracks.xml does not contain any tracks, "
                "no track detetcion active");
        return;
    }
    // From here on the array belongs to det, so the return below needs no delete.
    GpsTrackDetector det(tracks, n, nv_trackId.load());
    if (!det.ok()) {
        syslogx(LOG_ERR_P, "gps_trackdet_task: out of memory ?!?");
        return;
    }
    for (;;) {
        taskDelay(sysClkRateGet() / 4);
        // After the first hand-over act_cnt is 1, which selects slot 0, the one just written.
        // Before it, slot 1 is read; it still holds zeros, and cycle ignores those.
        const uint32_t slot = 1u - (act_cnt.load(std::memory_order_acquire) & 1u);
        // Without a new position the same sample is evaluated again. This moves no entry distance,
        // because the inside flag is already set.
        det.cycle(act_lat[slot].load(std::memory_order_relaxed),
                  act_long[slot].load(std::memory_order_relaxed),
                  act_dist[slot].load(std::memory_order_relaxed));
    }
}
