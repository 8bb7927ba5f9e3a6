// Track database ("cfg:rtracks.xml") and track detection: a background task finds the track the
// vehicle is on from its GPS position and the distance it drives, and hands the track's
// start/finish point and length to the lap function. The last detected track is remembered in
// NVRAM and wins when several tracks are in range after a restart.
#pragma once

#include <cstddef>
#include <cstdint>

class XmlScan;
class XmlTagParser;

struct tracks_s {
    float longitude;
    float latitude;
    float tracklen;
    int32_t trackId;
    float d2;  // squared distance from the vehicle at the last evaluation, m²
};

inline constexpr int32_t TRACKS_MENU_ID = 10000;

class tracksXmlLoad {
  public:
    tracksXmlLoad();
    ~tracksXmlLoad();  // the track array passes to the caller
    tracksXmlLoad(const tracksXmlLoad&) = delete;
    tracksXmlLoad& operator=(const tracksXmlLoad&) = delete;

    // Parses the database text; the array (new[]) goes to *out. Throws XmlError (logged).
    int32_t getTracks(char* text, tracks_s** out);
    void addTrack(tracks_s** array, float latitude, float longitude, float length, int32_t id);
    void extendTracks(int32_t needed);

  private:
    void readBlock();
    // Room for needed tracks (twice that when it grows); false when there is no memory for it.
    bool growTracks(int64_t needed);

    XmlScan* scan_ = nullptr;
    XmlTagParser* header_ = nullptr;
    XmlTagParser* track_ = nullptr;
    int32_t id_ = 0;  // "version" and "trackId" share one place
    int32_t num_ = 0;
    char name_[65] = {};
    float lat_ = 0.0f;
    float long_ = 0.0f;
    float len_ = 0.0f;
    tracks_s* tracks_ = nullptr;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    size_t textLength_ = 0;
    int32_t leftOut_ = 0;  // tracks of the file for which there was no memory
};

// Number of tracks; *out receives the array (delete[]) or nullptr. Parse errors give 0.
int32_t xml_load_tracks(const char* text, tracks_s** out);

// Lap function set-up: clears the result, repairs NVRAM item 18, spawns "r_TrackDet".
void gps_trackdet_ini();
// Every 10 ms: hands over the vehicle data, or copies a pending result (1 the remembered track,
// 2 another) into the non-null out arguments. 0 when no result is pending.
int32_t gps_trackdet_get(float latitude, float longitude, float distance, float* trackLat,
                         float* trackLong, float* trackLen, int32_t* trackId);
void gps_trackdet_task();

// One detection pass over a loaded database (the task's 250-ms cycle).
class GpsTrackDetector {
  public:
    static constexpr int kSlots = 10;
    // Takes ownership of tracks (delete[]); rememberedId is the id kept in NVRAM item 18.
    GpsTrackDetector(tracks_s* tracks, int32_t count, int32_t rememberedId);
    ~GpsTrackDetector();
    GpsTrackDetector(const GpsTrackDetector&) = delete;
    GpsTrackDetector& operator=(const GpsTrackDetector&) = delete;

    bool ok() const { return map_ != nullptr; }
    void cycle(float latitude, float longitude, float distance);
    int32_t reason() const { return reason_; }
    int32_t choice() const { return prevChoice_; }

  private:
    struct Slot {
        float entryDist;
        float diffDist;
        uint32_t inside;
        int32_t track;
    };
    void freeSlot(int32_t k);
    bool updateCandidate(int32_t k, float distance);
    void publish(int32_t k, int32_t reason);

    tracks_s* tracks_;
    int32_t count_;
    int32_t* map_;
    Slot slots_[kSlots];
    int32_t remembered_ = -1;
    int32_t reason_ = 0;
    int32_t prevChoice_ = -1;
};
