// The path and type tables of the error memory: the index is what callers pass, the code is
// what is stored and reported.
#include <cstdio>
#include <cstring>

#include "frame/error_mgr.h"

namespace {

// The constructor fills every row once, and the order of its calls fixes the index of each row. A
// row inserted in the middle would shift all later ones, and with them ERROR_MGR_PATH_EVENTSOURCE
// (row 496) and ERROR_MGR_PATH_EVENTLOGGING (row 497), which must be changed together with this
// table.
struct PathTable {
    ErrorMgrPathRow rows[ERROR_MGR_PATH_ROWS] = {};
    int n = 0;

    // Appends at n; the constructor's calls must add up to no more than ERROR_MGR_PATH_ROWS. A
    // name is cut to 27 characters plus the terminator; the longest one here has 25.
    void add(uint32_t code, const char* name) {
        rows[n].code = code;
        std::snprintf(rows[n].name, sizeof rows[n].name, "%s", name);
        ++n;
    }
    // count rows "<prefix>01".. with consecutive codes from `code`.
    void group(const char* prefix, int count, uint32_t code, const char* fmt = "%s%02d") {
        char name[sizeof rows[0].name];
        for (int i = 1; i <= count; ++i) {
            // fmt must take a string and then an int. The default pads to two digits, so "PWM"
            // with 7 gives "PWM07", while "%s%d" gives "HS_ANA_1".
            std::snprintf(name, sizeof name, fmt, prefix, i);
            add(code++, name);
        }
    }

    PathTable() {
        add(0x0000, "No error");
        // Up to the last HS_ANA_ row the index equals the code: REV01 is row 193 and code 0x00C1.
        group("ANA", 64, 0x0001);
        group("ANA_DIFF", 64, 0x0041);
        group("LVDT", 64, 0x0081);
        group("REV", 64, 0x00C1);
        static const char* const qs[16] = {
            "ANA_DIFF01", "ANA_DIFF02",     "ANA_DIFF03", "ANA_DIFF04", "ANA_DIFF05", "ANA_DIFF06",
            "ANA01",      "ANA02",          "ANA03",      "ANA04",      "LVDT01",     "LVDT02",
            "REV01",      "REV01_GRADIENT", "DMY01",      "DMY02"};
        uint32_t code = 0x0101;
        // Each of the six groups takes 16 consecutive codes in the order of qs, so group g starts
        // at 0x0101 + 16 * (g - 1). QS3_ANA01 is the seventh name of group 3: 0x0121 + 6 = 0x0127.
        for (int g = 1; g <= 6; ++g) {
            for (const char* s : qs) {
                char name[sizeof rows[0].name];
                std::snprintf(name, sizeof name, "QS%d_%s", g, s);
                add(code++, name);
            }
        }
        group("HS_ANA_", 6, 0x0161, "%s%d");
        // From here on index and code differ, because the codes leave gaps and the rows do not:
        // PWM01 is row 359 with code 0x0200.
        group("PWM", 64, 0x0200);
        group("CAN", 16, 0x0400);
        group("PSI5_", 16, 0x0410);
        add(0x0420, "USB_REC");
        add(0x0430, "GPS");
        add(0x0440, "CCA");
        add(0x0450, "IO_PIN");
        group("SENSPWR_5V_", 6, 0x1000);
        group("SENSPWR_5V_10V_", 4, 0x1006);
        group("SENSPWR_10V_", 4, 0x100A);
        group("SENSPWR_UBAT_", 2, 0x100E);
        group("SENSPWR_QS_", 6, 0x1010);
        static const struct {
            uint32_t code;
            const char* name;
        } named[] = {
            {0x2000, "RECORD"},
            {0x2001, "SYNC"},
            {0x2002, "TELEMETRY"},
            {0x2003, "CARDMEM"},
            {0x2005, "FTP"},
            {0x2006, "REC_PART_01"},
            {0x2007, "REC_PART_02"},
            {0x2008, "USB"},
            {0x2009, "GPS_LAPTRIGGER"},
            {0x2020, "DISPLAY"},
            {0x2040, "AWM"},
            {0x2060, "CCPMASTER"},
            {0x2080, "MARSHALLING"},
            {0x2090, "CAN-IN"},
            {0x20A0, "CAN-OUT"},
            {0x20B0, "EVENTSOURCE"},
            {0x20B1, "EVENTLOGGING"},
            {0x2100, "SYSTEM"},
            {0x2200, "KORV_CAMERA_Link"},
            {0x2201, "KORV_CAMERA_CtrlChan"},
            {0x2202, "KORV_CAMERA_Unkown"},
            {0x2203, "KORV_CAMERA_Locked"},
            {0x2204, "KORV_CAMERA_Stream"},
            {0x2205, "KORV_CAMERA_OverTemp"},
            {0x2208, "KORV_RADAR_BusErr"},
            {0x2209, "KORV_RADAR_NoData"},
            {0x220A, "KORV_RADAR_IncompleteData"},
            {0x220B, "KORV_RADAR_EgoConf"},
            {0x220C, "KORV_RADAR_OverTemp"},
        };
        // These rows take the indexes 481 to 509; EVENTSOURCE, the sixteenth of them, lands on 481
        // + 15 = 496.
        for (const auto& r : named) {
            add(r.code, r.name);
        }
        // Must stay last: it is row 510, the value of ERROR_MGR_PATH_DIRECT, and brings the total
        // to 511.
        add(0xFFFF, "No error");
    }
};

const PathTable& pathTable() {
    // Built on the first call and never changed or moved afterwards, so pointers to its rows stay
    // valid.
    static const PathTable t;
    return t;
}

}  // namespace

// Set while this file's static objects are initialised, so static constructors elsewhere must not
// rely on it. The extern declaration in the header gives this const object external linkage.
const ErrorMgrPathRow* const error_mgr_path_event = pathTable().rows;

// Index and code agree only for the first 16 rows; after that the position counts, so "Busoff" is
// index 27 with code 0x0112. New rows in the middle renumber the later ones for callers that pass
// an index.
const ErrorMgrTypeRow error_mgr_type_event[ERROR_MGR_TYPE_ROWS] = {
    {0x0000, "No error"},
    {0x0001, ""},
    {0x0002, "Minimum error"},
    {0x0003, "Maximum error"},
    {0x0004, "Not plausible"},
    {0x0005, "Shortcut to battery"},
    {0x0006, "Shortcut to GND"},
    {0x0007, "Open line"},
    {0x0008, "Force off"},
    {0x0009, "Defect"},
    {0x000A, "Below threshold"},
    {0x000B, "Above threshold"},
    {0x000C, "Current limit"},
    {0x000D, "Overtemperature"},
    {0x000E, "Timeout"},
    {0x000F, "Channel not configured"},
    {0x0040, "Firewall active"},
    {0x0043, "Logging channel limit"},
    {0x0044, "Logging rate limit"},
    {0x0045, "Pretrigger locked"},
    {0x0050, "laptrigger master"},
    {0x0051, "Page channel timeout"},
    {0x0052, "Brightness channel timeout"},
    {0x0053, "GPS laptrigger invalid speed error"},
    {0x0054, "GPS laptrigger invalid direction error"},
    {0x0110, "Warning"},
    {0x0111, "Error / CAN passive"},
    {0x0112, "Busoff"},
    {0x0113, "RxOverrun"},
    {0x0114, "CANID(Rx) maximum reached"},
    {0x0120, "Sync undervoltage"},
    {0x0121, "Eclk error"},
    {0x0130, "Logging sync"},
    {0x0131, "Multiple time master"},
    {0x0132, "Invalid external request"},
    {0x0141, "HW not compatible"},
    {0x0142, "Media error"},
    {0x0143, "Media handling error"},
    {0x0144, "Media timing error"},
    {0x0150, "Positive input shortcut to battery"},
    {0x0151, "Positive input shortcut to gnd"},
    {0x0152, "Positive input open line"},
    {0x0153, "Negative input shortcut to battery"},
    {0x0154, "Negative input shortcut to gnd"},
    {0x0155, "Negative input open line"},
    {0x0160, "Load high"},
    {0x0170, "Event(s) discarded due to overload"},
    {0xFFFF, "No error"},
};
