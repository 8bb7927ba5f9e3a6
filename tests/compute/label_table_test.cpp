// The whole label table against the unit's own figures: the names in index order and their areas,
// every bit-mask row, every scaled row, the rows given in full and the counts; and the registry,
// which hands exactly these records to whoever looks a name up.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "compute/model/meascalinfo_labels.h"
#include "frame/appl_param.h"
#include "frame/cal_layout.h"
#include "tests/compute/label_table_figures.h"
#include "tests/frame/nvram_unit_root.h"

namespace {

using labelfig::Area;

constexpr const char* kTypeNames[] = {"UINT8",  "SINT8",  "UINT16", "SINT16",
                                      "UINT32", "SINT32", "FLOAT"};

std::string typeName(uint32_t dType) {
    return dType < 7 ? kTypeNames[dType] : "type " + std::to_string(dType);
}

// The area an address lies in, by the offsets the label addresses are counted from.
int areaOf(uint32_t pAdr) {
    const uint32_t a = pAdr & 0xFFFFFFu;
    if (a >= 0x20 && a < 0x44)
        return labelfig::EPK;
    if (a >= 0x44 && a < SERAM_WORK_START)
        return labelfig::REF;
    if (a >= SERAM_SIG_START && a < SERAM_SIG_START + SERAM_SIG_SIZE)
        return labelfig::SIG;
    if (a >= SERAM_ADAPT_START && a < SERAM_ADAPT_START + SERAM_ADAPT_SIZE)
        return labelfig::ADAPT;
    if (a >= SERAM_ADAPTV_START && a < SERAM_ADAPTV_START + SERAM_ADAPTV_SIZE)
        return labelfig::ADAPTV;
    return -1;
}

std::map<std::string, uint32_t> indexByName() {
    std::map<std::string, uint32_t> m;
    for (uint32_t i = 0; i < labelCount; ++i)
        m[labelNames[i]] = i;
    return m;
}

TEST(LabelTable, NamesInIndexOrderAndTheirAreas) {
    constexpr size_t rows = sizeof labelfig::kOrder / sizeof labelfig::kOrder[0];
    ASSERT_EQ(rows, 601u);
    ASSERT_EQ(labelCount, rows);
    uint32_t perArea[5] = {};
    for (uint32_t i = 0; i < labelCount; ++i) {
        EXPECT_STREQ(labelNames[i], labelfig::kOrder[i].name) << "row " << i;
        EXPECT_EQ(areaOf(allmeascalinfo[i].pAdr), labelfig::kOrder[i].area) << labelNames[i];
        EXPECT_EQ(allmeascalinfo[i].pAdr >> 24, 0x25u) << labelNames[i];
        const int a = areaOf(allmeascalinfo[i].pAdr);
        if (a >= 0)
            ++perArea[a];
    }
    for (int a = 0; a < 5; ++a)
        EXPECT_EQ(perArea[a], labelfig::kAreaCount[a]) << "area " << a;
}

TEST(LabelTable, EveryRowFitsTheCellItNames) {
    // A row never reaches past the layout entry it lies in, so a tool that reads its whole length
    // reads this variable and nothing behind it.
    for (uint32_t i = 0; i < labelCount; ++i) {
        const meascalinfo_t& r = allmeascalinfo[i];
        const uint32_t at = r.pAdr & 0xFFFFFFu;
        const CalLayoutEntry* cell = nullptr;
        for (size_t k = 0; k < calLayoutCount; ++k) {
            if (calLayoutTable[k].virt == at) {
                cell = &calLayoutTable[k];
                break;
            }
        }
        ASSERT_NE(cell, nullptr) << labelNames[i] << " names no layout entry";
        EXPECT_GE(getSizeofType(r.dType), 1u) << labelNames[i];
        EXPECT_LE(getSizeofType(r.dType) * r.dLength, cell->size) << labelNames[i];
        EXPECT_GE(r.dLength, 1u) << labelNames[i];
    }
}

TEST(LabelTable, BitMasksAndScalingsAreTheListedOnes) {
    const auto at = indexByName();
    std::set<std::string> masked(std::begin(labelfig::kBitmask), std::end(labelfig::kBitmask));
    ASSERT_EQ(masked.size(), labelfig::kBitmaskCount);
    std::map<std::string, const labelfig::Scaled*> scaled;
    for (const auto& s : labelfig::kScaled)
        scaled[s.name] = &s;
    ASSERT_EQ(scaled.size(), 73u);
    uint32_t sensOne = 0;
    uint32_t masks = 0;
    for (uint32_t i = 0; i < labelCount; ++i) {
        const meascalinfo_t& r = allmeascalinfo[i];
        const std::string name = labelNames[i];
        EXPECT_EQ(r.bitmask, masked.count(name) ? 1u : 0u) << name;
        masks += r.bitmask;
        sensOne += r.sens == 1.0f ? 1 : 0;
        auto s = scaled.find(name);
        if (s == scaled.end()) {
            EXPECT_EQ(r.sens, 1.0f) << name;
            EXPECT_EQ(r.offset, 0.0f) << name;
            continue;
        }
        // `utdisp` is the one row whose cell decides its type (see RowsByType).
        EXPECT_EQ(typeName(r.dType), name == "utdisp" ? "UINT16" : s->second->dtype) << name;
        EXPECT_EQ(r.sens, s->second->sens) << name;
        EXPECT_EQ(r.offset, s->second->offset) << name;
    }
    EXPECT_EQ(masks, labelfig::kBitmaskCount);
    // The count of rows with sens 1.0 includes the five scaled rows that only have an offset.
    EXPECT_EQ(sensOne, labelfig::kSensOne);
    for (const auto& s : labelfig::kScaled)
        EXPECT_TRUE(at.count(s.name)) << s.name;
}

TEST(LabelTable, RowsGivenInFull) {
    const auto at = indexByName();
    for (const auto& t : labelfig::kTelling) {
        auto it = at.find(t.name);
        ASSERT_NE(it, at.end()) << t.name;
        const meascalinfo_t& r = allmeascalinfo[it->second];
        EXPECT_EQ(typeName(r.dType), t.dtype) << t.name;
        EXPECT_EQ(r.dLength, t.length) << t.name;
        EXPECT_EQ(r.bitmask, t.bitmask) << t.name;
        EXPECT_EQ(r.sens, t.sens) << t.name;
        EXPECT_EQ(r.offset, t.offset) << t.name;
        EXPECT_EQ(areaOf(r.pAdr), t.area) << t.name;
    }
    // Two names of one place: the identification text, and each value of the adaptation page
    // with its "_meas" name (the boolean one without bit mask).
    EXPECT_EQ(allmeascalinfo[at.at("EPKID")].pAdr, 0x25000020u);
    EXPECT_EQ(allmeascalinfo[at.at("epkid_rvt_info")].pAdr, 0x25000020u);
    for (uint32_t i = 0; i < labelCount; ++i) {
        const std::string name = labelNames[i];
        if (areaOf(allmeascalinfo[i].pAdr) != labelfig::ADAPT || name.size() < 5 ||
            name.compare(name.size() - 5, 5, "_meas") != 0)
            continue;
        const meascalinfo_t& base = allmeascalinfo[at.at(name.substr(0, name.size() - 5))];
        EXPECT_EQ(allmeascalinfo[i].pAdr, base.pAdr) << name;
        EXPECT_EQ(allmeascalinfo[i].dType, base.dType) << name;
        EXPECT_EQ(allmeascalinfo[i].bitmask, 0u) << name;
    }
}

TEST(LabelTable, RowsByType) {
    uint32_t perType[7] = {};
    for (uint32_t i = 0; i < labelCount; ++i) {
        ASSERT_LT(allmeascalinfo[i].dType, 7u) << labelNames[i];
        ++perType[allmeascalinfo[i].dType];
    }
    // The counts tools expect, against the types the cells decide: `utdisp` holds millivolts in
    // 16 bits (UINT16, not UINT8, or its factor 1000 would scale the low byte); beyond it, where
    // no row states a type, the rows take their cell's, which leaves seven unsigned 32-bit rows
    // where the counts have four SINT8, one SINT16 and two SINT32 rows, and two UINT16 rows
    // where they have UINT8.
    constexpr int kCellDecides[7] = {-3, -4, +3, -1, +7, -2, 0};
    for (int t = 0; t < 7; ++t)
        EXPECT_EQ(static_cast<int>(perType[t]),
                  static_cast<int>(labelfig::kTypeCount[t]) + kCellDecides[t])
            << kTypeNames[t];
}

TEST(LabelTable, RegistryHandsOutTheRowsUnderTheirNames) {
    testUnitRoot();
    app_pid = 1;
    meascalinfo_setLabelTable(meascalinfo_labels_createTable);
    ASSERT_EQ(meascalinfo_init(), 1);
    for (uint32_t i = 0; i < labelCount; ++i)
        EXPECT_EQ(meascalinfo_getInfo(labelNames[i]), &allmeascalinfo[i]) << labelNames[i];
    // What a tool gets for the examples of a measurement by name: the factor and offset of the
    // row, and the own PID for a consumer on this unit.
    const meascalinfo_t* tdisp = meascalinfo_getInfo("tdisp");
    ASSERT_NE(tdisp, nullptr);
    EXPECT_EQ(tdisp->offset, 40.0f);
    EXPECT_EQ(meascalinfo_measAdr(tdisp), 0x01000000u | CALVA_tdisp);
    EXPECT_EQ(meascalinfo_getInfo("abs_speed_fl")->sens, 64.0f);
    EXPECT_EQ(meascalinfo_getInfo("accx")->sens, 1000.0f);
    EXPECT_EQ(meascalinfo_getInfo("ub")->sens, 10.0f);
    EXPECT_EQ(meascalinfo_getInfo("ts_value")->sens, 10.0f);
    EXPECT_EQ(meascalinfo_getInfo("ts_steady")->sens, 10.0f);
}

}  // namespace
