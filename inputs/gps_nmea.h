// GPS receiver: NMEA 0183 framing, checksum and the parsers of GGA, GSA, GSV, RMC and VTG into
// one record of GPS state, with publication of position, speed, course, date and time.
#pragma once

#include <cstdint>

#include "platform/rtos/rtos.h"

inline constexpr int GPS_SAT_MAX = 12;
inline constexpr int GPS_DOMAIN_MAX = 3;
// Characters of one line: the standard's 82 and room for the receivers that send more digits
// than it allows (sentences of about 120 characters are common).
inline constexpr int GPS_LINE_MAX = 128;
inline constexpr uint16_t GPS_PARSE_ERROR = 0xFFFF;

struct nmea_sat_t {
    int32_t id, in_use, elv, azimuth, sig;
};
struct nmea_domain_t {
    int32_t inview, first, count;
};

struct nmea_info {
    uint32_t smask;
    int32_t year, mon, day, hour, min, sec, hsec;  // year from 1900, month 0..11
    int32_t sig;                                   // fix quality (GGA)
    int32_t fix;                                   // fix mode (GSA)
    double PDOP, HDOP, VDOP;
    double lat, lon;  // ddmm.mmmm, negative south and west
    double elv;       // altitude, m
    double speed;     // km/h
    double direction;
    double declination;
    int32_t satinuse;
    int32_t domains;
    nmea_sat_t sat[GPS_SAT_MAX];
    nmea_domain_t domain[GPS_DOMAIN_MAX];
    SEM_ID mutex;
    int32_t last_sec, last_nsec;  // monotonic time of the last GGA, RMC or VTG
    // The PRNs the last GSA names as used: a satellite's in-use flag follows its PRN into
    // whichever table entry a later GSV gives it.
    int32_t inuse_prn[GPS_SAT_MAX];
};

// Sentence type numbers.
enum : uint32_t {
    GPNON = 0,
    GPGGA = 1,
    GPGSA = 2,
    GPGSV = 3,
    GPRMC = 4,
    GPVTG = 5,
    GPTXT = 6,
    GPGLL = 7,
};

void gps_nmea_data_reset(nmea_info* info);
// True when the n characters of text end with a checksummed sentence ("$...*HH"): a "$" that
// follows starts the next sentence of a line whose line end was lost.
bool gps_ends_sentence(const char* text, int n);
// One received line (without line end); length is the line's length plus 1.
void gps_parse(char* sentence, uint16_t length, nmea_info* info);

uint16_t gps_GGA(char* body, nmea_info* info);
uint16_t gps_GSA(char* body, nmea_info* info);
uint16_t gps_GSV(char* body, nmea_info* info);
uint16_t gps_RMC(char* body, nmea_info* info);
uint16_t gps_VTG(char* body, nmea_info* info);

void gps_outputRMC(const nmea_info* info);
void gps_outputGGA(const nmea_info* info);
void gps_outputVTG(const nmea_info* info);

// Splits text in place at the delimiter into at most max fields (the text before the first
// delimiter gets none; an empty field between two delimiters is nullptr). Returns the number of
// delimiters, 0 when there are more than max.
uint16_t gps_strtok(char* text, char** fields, uint16_t max, char delimiter);
double gps_strtod(char* text, const char* name);
float gps_strtof(char* text, const char* name);
uint32_t gps_strtol(const char* text);
// ddmm.mmmm to decimal degrees.
double gps_degrees(double ddmm);
