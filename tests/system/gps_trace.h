// The circular track of tools/gpstrace.py around 48° N 11° E and the times at which a trace of it
// passes the track's northern point, where the trace starts its laps: the lap line of the tests
// that replay it.
#pragma once

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace gps_trace {

constexpr double R = 6378137.0;
constexpr double LAT0 = 48.0, LON0 = 11.0, LOOP = 1000.0;
// The loop's northern point.
const double TRIG_LAT = LAT0 + LOOP / (2 * M_PI) / R * 180.0 / M_PI;

struct Fix {
    double t, lat, lon;
};

// The fixes of a CSV trace of tools/gpstrace.py.
inline std::vector<Fix> readCsv(const std::string& path) {
    std::vector<Fix> fixes;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        Fix x{};
        if (sscanf(line.c_str(), "%lf,%lf,%lf", &x.t, &x.lat, &x.lon) == 3)
            fixes.push_back(x);
    }
    return fixes;
}

// Distance of a position from the northern point, m.
inline double toLine(double lat, double lon) {
    const double c = std::cos(LAT0 * M_PI / 180.0);
    return std::hypot((lat - TRIG_LAT) * M_PI / 180.0 * R, (lon - LON0) * M_PI / 180 * R * c);
}

// The trace's times of closest approach to the northern point, one per pass.
inline std::vector<double> passTimes(const std::vector<Fix>& fixes) {
    std::vector<double> out;
    const auto dist = [](const Fix& f) { return toLine(f.lat, f.lon); };
    for (size_t i = 1; i + 1 < fixes.size(); ++i) {
        const double d = dist(fixes[i]);
        if (d < 20.0 && d <= dist(fixes[i - 1]) && d < dist(fixes[i + 1]))
            out.push_back(fixes[i].t);
    }
    return out;
}

}  // namespace gps_trace
