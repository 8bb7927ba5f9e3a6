// The candump log format: parse and format one line.
#include "platform/kernel/candump.h"

#include <cstdio>
#include <cstring>

namespace {

// Converts between candump log lines and CanLogRecord, in both directions. candumpParse() reads a
// line from left to right with one position p: time stamp, interface, identifier, then flags,
// remote mark or data. candumpFormat() writes the time and the interface and leaves the frame to
// candumpFrameText(). Both directions rest on this table, which gives the data length for each
// length code: codes 0 to 8 are the length itself, and 9 to 15 stand for the longer FD lengths.
constexpr uint8_t kDlcLen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// These bits sit above the 29-bit identifier in the eight-digit form, at the positions Linux uses
// in its CAN identifier word.
constexpr uint32_t kCanErrFlag = 0x20000000u;
constexpr uint32_t kCanRtrFlag = 0x40000000u;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The frame ends at the end of the line or at a blank (what follows is an annotation).
bool frameEnds(const std::string& line, size_t p) {
    return p == line.size() || isBlank(line[p]);
}

// Returns false so that a caller can report and leave in one statement; a null error is allowed
// and drops the reason.
bool fail(std::string* error, const char* why) {
    if (error != nullptr) {
        *error = why;
    }
    return false;
}

}  // namespace

uint8_t canDlcToLen(uint32_t dlc) {
    return dlc < 16 ? kDlcLen[dlc] : 0;
}

// Takes the smallest code whose length holds len: 8 gives 8, while 10 gives 9, the code for 12
// bytes. Above 64 no code fits and the result is 0xFF, which must not be used as an index into the
// table.
uint8_t canLenToDlc(uint32_t len) {
    for (uint8_t d = 0; d < 16; ++d) {
        if (kDlcLen[d] >= len) {
            return d;
        }
    }
    return 0xFF;
}

bool candumpParse(const std::string& line, CanLogRecord* out, std::string* error) {
    // The record is built here and copied to *out only on success, so a failed parse leaves the
    // caller's record as it was.
    CanLogRecord rec;
    size_t p = 0;
    const size_t n = line.size();
    while (p < n && isBlank(line[p])) {
        ++p;
    }
    if (p >= n || line[p] != '(') {
        return fail(error, "missing time stamp");
    }
    ++p;
    uint64_t sec = 0;
    size_t digits = 0;
    // Nineteen digits always fit in 64 bits. A twentieth stays unread and fails the check for the
    // '.' below.
    while (p < n && line[p] >= '0' && line[p] <= '9' && digits < 19) {
        sec = sec * 10 + static_cast<uint64_t>(line[p] - '0');
        ++p;
        ++digits;
    }
    if (digits == 0 || p >= n || line[p] != '.') {
        return fail(error, "malformed time stamp");
    }
    ++p;
    uint32_t usec = 0;
    digits = 0;
    while (p < n && line[p] >= '0' && line[p] <= '9') {
        // Digits after the sixth are read but dropped, and a shorter fraction is filled up below:
        // ".5" becomes 500000 and ".1234567" becomes 123456.
        if (digits < 6) {
            usec = usec * 10 + static_cast<uint32_t>(line[p] - '0');
        }
        ++p;
        ++digits;
    }
    if (digits == 0 || p >= n || line[p] != ')') {
        return fail(error, "malformed time stamp");
    }
    for (; digits < 6; ++digits) {
        usec *= 10;
    }
    ++p;
    rec.sec = sec;
    rec.usec = usec;
    if (p >= n || line[p] != ' ') {
        return fail(error, "missing interface");
    }
    ++p;
    const size_t nameStart = p;
    while (p < n && line[p] != ' ') {
        ++p;
    }
    rec.ifname = line.substr(nameStart, p - nameStart);
    if (rec.ifname.empty() || rec.ifname.size() > 15 || p >= n) {
        return fail(error, "missing interface");
    }
    // Walks back over the trailing digits, so "vcan12" gives 12. With one to three digits let
    // through, std::stoul below has no reason to throw.
    size_t d = rec.ifname.size();
    while (d > 0 && rec.ifname[d - 1] >= '0' && rec.ifname[d - 1] <= '9') {
        --d;
    }
    if (d == rec.ifname.size() || rec.ifname.size() - d > 3) {
        return fail(error, "interface name without number");
    }
    rec.frame.intf = static_cast<uint8_t>(std::stoul(rec.ifname.substr(d)) & 0xFF);
    ++p;  // the blank
    const size_t idStart = p;
    uint32_t id = 0;
    // Reading stops after nine digits, one more than the longest valid form, so an overlong
    // identifier fails on its length.
    while (p < n && hexDigit(line[p]) >= 0 && p - idStart < 9) {
        id = (id << 4) | static_cast<uint32_t>(hexDigit(line[p]));
        ++p;
    }
    const size_t idLen = p - idStart;
    if (p >= n || line[p] != '#') {
        return fail(error, "malformed identifier");
    }
    // The number of digits chooses the format, not the value: "123" is an 11-bit identifier and
    // "00000123" an extended one.
    if (idLen == 3) {
        if (id > 0x7FF) {
            return fail(error, "11-bit identifier out of range");
        }
    } else if (idLen == 8) {
        rec.frame.err = (id & kCanErrFlag) != 0;
        rec.frame.rtr = (id & kCanRtrFlag) != 0;
        if (rec.frame.err && rec.frame.rtr) {
            return fail(error, "remote error frame");
        }
        // Removes the flag bits once they are noted: "20000004" becomes an error frame with
        // identifier 4.
        id &= 0x1FFFFFFFu;
        rec.frame.ext = 1;
    } else {
        return fail(error, "malformed identifier");
    }
    rec.frame.id = id;
    ++p;
    CanFrame& f = rec.frame;
    if (p < n && line[p] == '#') {
        f.fd = 1;
        ++p;
        if (p >= n || hexDigit(line[p]) < 0) {
            return fail(error, "missing FD flags");
        }
        // One hex digit holds the FD flags: in "123##1AABB" the 1 sets brs, and the data starts at
        // AA.
        const int flags = hexDigit(line[p]);
        f.brs = (flags & 1) != 0;
        f.esi = (flags & 2) != 0;
        ++p;
    } else if (p < n && (line[p] == 'R' || line[p] == 'r') && !f.err) {
        // A remote frame has no data, only an optional length code: "123#R4" gives dlc 4 and len
        // 0, and a bare R gives dlc 0.
        f.rtr = 1;
        ++p;
        if (p < n && line[p] >= '0' && line[p] <= '8') {
            f.dlc = static_cast<uint8_t>(line[p] - '0');
            ++p;
        }
        if (!frameEnds(line, p)) {
            return fail(error, "text after the frame");
        }
        *out = rec;
        return true;
    }
    const unsigned maxLen = f.fd ? 64u : 8u;
    unsigned len = 0;
    while (p < n && line[p] != '_' && !isBlank(line[p])) {
        if (line[p] == '.') {  // candump -e separators between bytes
            ++p;
            continue;
        }
        const int hi = hexDigit(line[p]);
        // A digit with no partner gives -1 here, so an odd number of digits is refused.
        const int lo = p + 1 < n ? hexDigit(line[p + 1]) : -1;
        if (hi < 0 || lo < 0) {
            return fail(error, "malformed data");
        }
        // The check comes before the store and keeps the index within the frame's maximum.
        if (len >= maxLen) {
            return fail(error, f.fd ? "more than 64 data bytes" : "more than 8 data bytes");
        }
        f.data[len++] = static_cast<uint8_t>((hi << 4) | lo);
        p += 2;
    }
    f.len = static_cast<uint8_t>(len);
    const uint8_t dlc = canLenToDlc(len);
    // Only FD lengths can fail here. Ten bytes map to code 9, which means 12, so the line is
    // refused.
    if (f.fd && kDlcLen[dlc] != len) {
        return fail(error, "FD length no length code gives");
    }
    f.dlc = dlc;
    if (p < n && line[p] == '_') {
        // The suffix is for classic frames of eight bytes whose length code is 9 to 15, such as
        // "_C" for 12. Comparing with 9 also refuses a character that is no hex digit, as that
        // gives -1.
        if (f.fd || len != 8 || p + 1 >= n || hexDigit(line[p + 1]) < 9) {
            return fail(error, "malformed length code");
        }
        f.dlc = static_cast<uint8_t>(hexDigit(line[p + 1]));
        p += 2;
    }
    if (!frameEnds(line, p)) {
        return fail(error, "text after the frame");
    }
    if (f.rtr) {  // the remote flag of the identifier word: the bytes give the length only
        if (f.fd || len > 8) {
            return fail(error, "remote FD frame");
        }
        // The length code was set from the byte count above and stays: "40000123#0000" ends with
        // dlc 2, len 0 and cleared data.
        f.len = 0;
        std::memset(f.data, 0, sizeof f.data);
    }
    *out = rec;
    return true;
}

std::string candumpFrameText(const CanFrame& f) {
    // The longest text is an FD frame: nine characters of identifier, two of flags and 128 of
    // data, 139 in all.
    char buf[200];
    // An error frame is tested first, because its flag must be put back into the word for
    // candumpParse() to recognise it.
    int k = f.err   ? snprintf(buf, sizeof buf, "%08X#", kCanErrFlag | (f.id & 0x1FFFFFFFu))
            : f.ext ? snprintf(buf, sizeof buf, "%08X#", f.id & 0x1FFFFFFFu)
                    : snprintf(buf, sizeof buf, "%03X#", f.id & 0x7FFu);
    if (f.rtr && !f.fd) {
        buf[k++] = 'R';
        if (f.dlc != 0) {
            k += snprintf(buf + k, sizeof buf - k, "%u", f.dlc & 0xF);
        }
        return std::string(buf, k);
    }
    if (f.fd) {
        k += snprintf(buf + k, sizeof buf - k, "#%X", (f.brs ? 1 : 0) | (f.esi ? 2 : 0));
    }
    const unsigned len = f.len > 64 ? 64 : f.len;
    for (unsigned i = 0; i < len; ++i) {
        k += snprintf(buf + k, sizeof buf - k, "%02X", f.data[i]);
    }
    // Writes the suffix only where the eight bytes alone would not show the code, matching what
    // the parser accepts.
    if (!f.fd && len == 8 && f.dlc > 8 && f.dlc < 16) {
        k += snprintf(buf + k, sizeof buf - k, "_%X", f.dlc);
    }
    return std::string(buf, k);
}

std::string candumpFormat(const CanLogRecord& rec) {
    char head[64];
    // Pads the seconds to ten digits and the microseconds to six: 12 s and 345 us become
    // "(0000000012.000345) ". The remainder keeps the fraction from growing past six digits.
    snprintf(head, sizeof head, "(%010llu.%06u) ", static_cast<unsigned long long>(rec.sec),
             rec.usec % 1000000u);
    return head + rec.ifname + " " + candumpFrameText(rec.frame);
}
