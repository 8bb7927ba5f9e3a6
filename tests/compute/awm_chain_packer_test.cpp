// The records tools/awm_chain.py packs against the block table the process starts them with: the
// tool knows every block type a record may name and no other, a record of each passes the start's
// validation with the length its block expects, and the head and input fields lie where the
// blocks read them.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compute/awm_man.h"
#include "tests/frame/command_output.h"

namespace {

// Runs the dump script as a child process, turns each output line into a name, a block type and
// raw bytes, and holds the result against AWM_Tab. Both tests begin with packed() and require the
// last line to be "end", so output cut short by a failing script does not pass for a complete set.
// One test validates the records singly and then as one chain; the other decodes the record named
// "head" field by field.
struct Packed {
    std::string name;
    uint16_t block;
    std::vector<uint8_t> bytes;
};

// The closing "end" line has no type and no hex, so it is skipped as a record but still reaches
// last. Without output, last keeps the caller's value.
std::vector<Packed> packed(std::string& last) {
    std::vector<Packed> out;
    std::istringstream lines(runCommandOutput("/usr/bin/python3 -B '" DL_SOURCE_DIR
                                              "/tests/compute/awm_chain_dump.py'"));
    std::string line;
    while (std::getline(lines, line)) {
        last = line;
        std::istringstream words(line);
        Packed p;
        std::string hex;
        if (!(words >> p.name >> p.block >> hex))
            continue;
        // Two digits make one byte, so "5344" gives 0x53 and 0x44; an odd digit at the end is
        // dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            p.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        out.push_back(p);
    }
    return out;
}

TEST(AwmChainPacker, RecordsOfEveryTypeAreThoseTheBlocksExpect) {
    std::string last;
    const std::vector<Packed> records = packed(last);
    ASSERT_EQ(last, "end");
    // An empty chain only fills the table.
    ASSERT_EQ(awm_man_validate_chain(nullptr, 0), 1);
    std::set<uint16_t> described;
    for (uint16_t t = 0; t < AWM_TAB_SIZE; ++t) {
        if (AWM_Tab[t] != nullptr && AWM_Tab[t]->getCfgLen != nullptr)
            described.insert(t);
    }
    std::set<uint16_t> known;
    std::vector<uint8_t> chain;
    for (const Packed& p : records) {
        if (p.name == "head")
            continue;
        SCOPED_TRACE(p.name);
        known.insert(p.block);
        ASSERT_GE(p.bytes.size(), AWM_MIN_RECORD_LEN);
        EXPECT_EQ(awm_rec_type(p.bytes.data()), p.block);
        // Must abort here, because the next line calls through this table entry.
        ASSERT_TRUE(described.count(p.block) == 1) << "no block of type " << p.block;
        EXPECT_EQ(p.bytes.size(), AWM_Tab[p.block]->getCfgLen());
        EXPECT_EQ(
            int{awm_man_validate_chain(p.bytes.data(), static_cast<uint32_t>(p.bytes.size()))}, 1);
        chain.insert(chain.end(), p.bytes.begin(), p.bytes.end());
    }
    // Foreign types have already aborted the loop, so a difference here means a described type for
    // which the tool packs no record.
    EXPECT_EQ(known, described);
    // Back to back, the records also show that each length leads exactly to the next head.
    EXPECT_EQ(int{awm_man_validate_chain(chain.data(), static_cast<uint32_t>(chain.size()))}, 1);
}

TEST(AwmChainPacker, HeadAndInputFieldsLieWhereTheBlocksReadThem) {
    std::string last;
    const std::vector<Packed> records = packed(last);
    ASSERT_EQ(last, "end");
    const Packed* head = nullptr;
    for (const Packed& p : records) {
        if (p.name == "head")
            head = &p;
    }
    ASSERT_NE(head, nullptr);
    // Guards the fixed-offset reads below, up to the end of the input reference.
    ASSERT_GE(head->bytes.size(), AWM_OFS_BODY + AWM_INPUT_REF_LEN);
    const uint8_t* r = head->bytes.data();
    EXPECT_EQ(awm_rd16(r + AWM_OFS_TAG), AWM_TAG_HEAD);
    EXPECT_EQ(awm_rec_len(r), head->bytes.size());
    EXPECT_EQ(awm_rd16(r + head->bytes.size() - 2), AWM_TAG_FOOT);
    EXPECT_EQ(awm_rec_type(r), 0x0F);
    EXPECT_EQ(awm_rd16(r + AWM_OFS_ADJCMD), 0x17);
    // The record's type is 3 and its input's is 2, so reading one for the other fails. The floats
    // are exact in binary, which allows plain equality.
    EXPECT_EQ(awm_rec_dtype(r), 3);
    EXPECT_EQ(awm_rd16(r + AWM_OFS_GROUP), 5);
    EXPECT_EQ(awm_rdf32(r + AWM_OFS_ADJTARGET), 2.5f);
    float out[6];
    awm_rec_outcoef(r, out);
    EXPECT_EQ(std::vector<float>(out, out + 6),
              (std::vector<float>{1.5f, 2.0f, -3.0f, 0.25f, 4.0f, 8.0f}));
    awm_input_ref_t in{};
    awm_read_input_ref(r + AWM_OFS_BODY, &in);
    EXPECT_EQ(in.address, 0x2C4001F0u);
    EXPECT_EQ(in.dtype, 2);
    EXPECT_EQ(std::vector<float>(in.coef, in.coef + 6),
              (std::vector<float>{0.5f, 1.0f, 2.0f, 0.0f, 0.0f, 4.0f}));
}

}  // namespace
