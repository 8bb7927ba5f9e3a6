// Channel binding: the element's attributes, the value types and their mapping, the conversion
// of delivered samples, and a channel bound through the gateway to a signal-page variable.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bus/chan_data.h"
#include "frame/xml_error.h"

namespace {

// The channels of one configuration text, in document order.
std::vector<std::unique_ptr<ChanData>> readAll(const std::string& xml) {
    // One scanner serves the whole text. A channel is built at each start token with attributes,
    // and its constructor reads on from that token, so elements without attributes, such as a
    // plain enclosing one, give no channel.
    XmlScan scan(xml.c_str());
    XmlTok_t tok;
    std::vector<std::unique_ptr<ChanData>> out;
    for (;;) {
        const int32_t kind = scan.getTok(&tok);
        if (kind == XMLTOK_END_DOCUMENT) {
            break;
        }
        if (kind == XMLTOK_START_ATTR) {
            // The constructor also consumes what is nested in its element: an inner element with
            // attributes does not become a channel of its own.
            out.push_back(std::make_unique<ChanData>(&scan, &tok));
        }
    }
    return out;
}

// A delivery: 4 time-stamp bytes, then the value big-endian.
void deliver(ChanData* c, std::vector<uint8_t> value, uint32_t error = 0) {
    // The channel itself is the callback's context. The callback returns 1 for good and failed
    // deliveries alike.
    std::vector<uint8_t> sample{0, 0, 0, 1};
    sample.insert(sample.end(), value.begin(), value.end());
    EXPECT_EQ(readCyclic(error, sample.data(), c), 1);
}

// The raw value is masked and shifted down to the mask's lowest set bit, then converted as (f *
// raw - c) / b. For raw 10 with b 4, c -2 and f 3 that is (30 + 2) / 4 = 8. For 0x1234 under mask
// 0FF0 it is 0x0230 >> 4 = 0x23, or 35. A mask of 0 leaves the raw value whole.
TEST(ChanData, ConversionCases) {
    struct Case {
        const char* attrs;
        std::vector<uint8_t> value;
        double physical;
    };
    // Expected for b="0": the division is carried out in floating point and gives infinity, not an
    // error.
    const double inf = std::numeric_limits<double>::infinity();
    // Every case names mask and the coefficients: absent ones would keep the previous
    // element's values.
    const Case cases[] = {
        {R"(type="SINT16" mask="0" b="1" c="0" f="1")", {0xFF, 0x38}, -200.0},
        {R"(type="UINT16" mask="0FF0" b="1" c="0" f="1")", {0x12, 0x34}, 35.0},
        {R"(type="FLOAT" mask="0" b="2" c="1" f="1")", {0x40, 0xA0, 0x00, 0x00}, 2.0},
        {R"(type="UINT8" mask="80" b="1" c="0" f="1")", {0x80}, 1.0},
        {R"(type="SINT8" mask="0" b="1" c="0" f="1")", {0x80}, -128.0},
        {R"(type="SINT32" mask="0" b="1" c="0" f="1")", {0xFF, 0xFF, 0xFF, 0xFE}, -2.0},
        {R"(type="UINT32" mask="0" b="1" c="0" f="1")", {0xFF, 0xFF, 0xFF, 0xFE}, 4294967294.0},
        {R"(type="BOOL" mask="0" b="1" c="0" f="1")", {0x01}, 1.0},
        // The signed types shift without the mask: 0xFF38 >> 4 arithmetically.
        {R"(type="SINT16" mask="F0" b="1" c="0" f="1")", {0xFF, 0x38}, -13.0},
        {R"(type="UINT16" mask="0" b="4" c="-2" f="3")", {0x00, 0x0A}, 8.0},
        {R"(type="UINT8" mask="0" b="0" c="0" f="1")", {0x05}, inf},
    };
    for (const Case& c : cases) {
        // The remaining coefficients a, d and e are set to 0, so b, c and f alone decide the
        // result.
        auto chans = readAll(std::string("<c ") + c.attrs +
                             R"( a="0" d="0" e="0" pid="1" name="n" vtab="v"/>)");
        ASSERT_EQ(chans.size(), 1u) << c.attrs;
        deliver(chans[0].get(), c.value);
        double v = 0;
        // A value no delivery produces, so the 0 checked below must have been written by the call.
        uint32_t err = 7;
        EXPECT_EQ(chan_meas_getValue(chans[0].get(), &v, &err), 1) << c.attrs;
        EXPECT_EQ(err, 0u);
        EXPECT_EQ(v, c.physical) << c.attrs;
        // Reading takes the sample: without another delivery the second call reports nothing new.
        EXPECT_EQ(chan_meas_getValue(chans[0].get(), &v, &err), 0) << c.attrs;
    }
}

// The attribute parsers are shared by all channels and keep their last value, so an element that
// omits an attribute inherits it from the one before. This makes the result depend on document
// order.
TEST(ChanData, AbsentAttributesKeepThePreviousElementsValues) {
    auto chans = readAll(R"(<x>
      <c type="UINT16" adr="1234" mask="80" b="2" c="1" f="3" pid="5" name="first" vtab="t1"/>
      <c pid="6" name="second" vtab="t2"><inner a="1"/></c>
      <c type="BOOL" mask="0" pid="7" name="third" vtab=""/>
    </x>)");
    ASSERT_EQ(chans.size(), 3u);
    // The address is the PID in the top byte over the 24 bits of "adr": 5 and 0x1234 give
    // 0x05001234.
    EXPECT_EQ(chans[0]->address(), 0x05001234u);
    // The shift is the position of the mask's lowest set bit, 7 for 0x80.
    EXPECT_EQ(chans[0]->shift(), 7);
    EXPECT_EQ(chans[0]->valueType(), CHAN_UINT16);
    EXPECT_STREQ(chans[0]->name(), "first");
    EXPECT_STREQ(chans[0]->vtab(), "t1");
    // The second channel names only its PID, so 6 is combined with the 0x1234 inherited from the
    // first.
    EXPECT_EQ(chans[1]->address(), 0x06001234u);
    EXPECT_EQ(chans[1]->mask(), 0x80u);
    EXPECT_EQ(chans[1]->valueType(), CHAN_UINT16);
    EXPECT_EQ(chans[1]->coeff(1), 2.0f);
    EXPECT_STREQ(chans[1]->name(), "second");
    EXPECT_EQ(chans[2]->valueType(), CHAN_BOOL);
    // A mask of 0 has no lowest bit and gives a shift of 0.
    EXPECT_EQ(chans[2]->shift(), 0);
}

TEST(ChanData, MissingMandatoryAttributeIsRefused) {
    try {
        // "pid" is the one missing here. It is never inherited, unlike type, mask or the
        // coefficients.
        readAll(R"(<c type="UINT8" name="n" vtab="v"/>)");
        FAIL() << "no error";
    } catch (const XmlError& e) {
        EXPECT_NE(std::string(e.what()).find("mandatory attribute not found"), std::string::npos)
            << e.what();
    }
    // The failed element left the shared parsers usable.
    EXPECT_EQ(readAll(R"(<c pid="1" name="n" vtab="v"/>)").size(), 1u);
}

// The owner's PID is the top byte of the measurement address: a "pid" beyond a byte or an "adr"
// reaching into the top byte is refused with the reader's position instead of naming another
// owner.
TEST(ChanData, AddressOutsideItsOwnersSpaceIsRefused) {
    struct Case {
        const char* attrs;
        const char* refused;  // the attribute named in the message, null: accepted
        uint32_t address;
    };
    // The edges on both sides of each limit. 263 is 256 + 7 and would turn into owner 7 if only
    // its low byte were kept; 4294967295 would likewise become owner 255. An "adr" of 1000000 is
    // the first value beyond 24 bits.
    const Case cases[] = {
        {R"(adr="0" pid="255")", nullptr, 0xFF000000u},
        {R"(adr="FFFFFF" pid="1")", nullptr, 0x01FFFFFFu},
        {R"(adr="10" pid="256")", "pid", 0},
        {R"(adr="10" pid="263")", "pid", 0},
        {R"(adr="10" pid="4294967295")", "pid", 0},
        {R"(adr="1000000" pid="1")", "adr", 0},
        {R"(adr="FF001234" pid="0")", "adr", 0},
    };
    for (const Case& c : cases) {
        const std::string xml = std::string("<c ") + c.attrs + R"( name="n" vtab="v"/>)";
        // An accepted element must give exactly the address in the table; the rest must throw.
        if (c.refused == nullptr) {
            auto chans = readAll(xml);
            ASSERT_EQ(chans.size(), 1u) << c.attrs;
            EXPECT_EQ(chans[0]->address(), c.address) << c.attrs;
            continue;
        }
        try {
            readAll(xml);
            ADD_FAILURE() << "accepted: " << c.attrs;
        } catch (const XmlError& e) {
            const std::string want =
                std::string("attribute out of range (") + c.refused + ") in line 1 column ";
            // A match at position 0 means that the message begins with this text; the column that
            // follows is left open.
            EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        }
    }
    // The refused elements left the shared parsers usable.
    EXPECT_EQ(readAll(R"(<c adr="12" pid="3" name="n" vtab="v"/>)").at(0)->address(), 0x03000012u);
}

TEST(ChanData, TypeMapping) {
    // The index is the type's number in the configuration, the entry the number it is mapped to.
    // Within each integer width the signed and unsigned codes change places, 1 to 1 and 2 to 0 for
    // instance. 255 marks the numbers at both ends that have no counterpart.
    const uint32_t expected[] = {255, 1, 0, 3, 2, 5, 4, 6, 7, 255};
    for (uint32_t t = 0; t < 10; ++t) {
        EXPECT_EQ(ChanData::convDataType(static_cast<TypeEnum_t>(t)), expected[t]) << t;
    }
}

TEST(ChanData, ErrorDeliveryKeepsTheValueAndIntegerResultsSaturate) {
    auto chans =
        readAll(R"(<c type="FLOAT" mask="0" b="1" c="0" f="1" pid="1" name="n" vtab=""/>)");
    ChanData* c = chans[0].get();
    deliver(c, {0x41, 0x48, 0x00, 0x00});  // 12.5
    // A failed delivery carries no value bytes, only the time stamp, so the channel must not look
    // for a value in it.
    deliver(c, {}, 3);
    double v = 0;
    uint32_t err = 0;
    // The error counts as something new to fetch, so the call returns 1. The code 3 is reported as
    // a plain 1, and the value is still the 12.5 from before.
    EXPECT_EQ(chan_meas_getValue(c, &v, &err), 1);
    EXPECT_EQ(err, 1u);
    EXPECT_EQ(v, 12.5);
    deliver(c, {0x7F, 0x80, 0x00, 0x00});  // +inf
    // A null value pointer is allowed when only the error is wanted. The good delivery has cleared
    // it.
    chan_meas_getValue(c, nullptr, &err);
    EXPECT_EQ(err, 0u);
    uint32_t u = 0;
    int32_t i = 0;
    // The argument's type selects the conversion. A value outside the integer's range is clamped
    // to the nearest limit, because converting it directly would be undefined behaviour in C++.
    c->getQuantData(u);
    c->getQuantData(i);
    EXPECT_EQ(u, UINT32_MAX);
    EXPECT_EQ(i, INT32_MAX);
    deliver(c, {0xFF, 0x80, 0x00, 0x00});  // -inf
    // Unsigned results stop at 0 on the low side, signed ones at INT32_MIN.
    c->getQuantData(u);
    c->getQuantData(i);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(i, INT32_MIN);
    deliver(c, {0x7F, 0xC0, 0x00, 0x00});  // NaN
    // NaN has no nearest limit and becomes 0 in the integer forms, for the raw value as well.
    c->getQuantData(u);
    c->getQuantData(i);
    c->getRawData(i);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(i, 0);
    float raw = 0;
    // The floating-point form passes NaN through unchanged, and the error pointer may be null.
    EXPECT_EQ(chan_meas_getRawData(c, &raw, 8, nullptr), 1);
    EXPECT_TRUE(std::isnan(raw));
    // A null channel yields no value, while the delivery callback still returns 1 and touches
    // nothing.
    EXPECT_EQ(chan_meas_getValue(nullptr, &v, &err), 0);
    EXPECT_EQ(readCyclic(0, nullptr, nullptr), 1);
}

}  // namespace
