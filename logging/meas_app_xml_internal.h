// Reader of the XML form of a logging configuration ("cfg:/m0N.xml" with "cfg:/no_check.xml").
#pragma once

#include <cstdint>

#include "logging/meas_app_cfg.h"

class XmlScan;
class XmlTagParser;
class XmlVTabParser;
struct XmlTok_t;

// One object reads one configuration, as nothing is reset for a second getConfig. Copying is
// deleted because the destructor deletes scanners and parsers through raw pointers.
class measAppXmlLoad {
  public:
    static constexpr int kMaxSeqs = 20;
    static constexpr int kMaxAddresses = 200;

    measAppXmlLoad();
    ~measAppXmlLoad();
    measAppXmlLoad(const measAppXmlLoad&) = delete;
    measAppXmlLoad& operator=(const measAppXmlLoad&) = delete;

    // The record (owned by the caller); throws the message text of the first error. Errors of
    // no_check.xml are thrown with noCheckFailed() set.
    MEASConfiguration* getConfig(int index, const char* xml, const char* noCheck);
    bool noCheckFailed() const { return noCheckFailed_; }

  private:
    void buildParsers();
    void readAcqInfo(XmlTok_t* tok);
    void readTeleInfo(XmlTok_t* tok);
    void readBlock(XmlTok_t* tok);
    void readCopySeq(XmlTok_t* tok, int numSeqs);
    void readCondition(XmlTok_t* tok);
    void readNoCheck(const char* text);
    void expectContainer(int32_t kind);
    void expectEmpty(int32_t kind);
    void skipElement(XmlTok_t* tok);
    [[noreturn]] void fail(const char* message);

    XmlScan* scan_ = nullptr;
    XmlScan* noCheckScan_ = nullptr;
    XmlTagParser* acqInfo_ = nullptr;
    // Serves the three text elements of AcqInfo and the project file name alike.
    XmlTagParser* name_ = nullptr;
    XmlTagParser* globStart_ = nullptr;
    XmlTagParser* preTrigger_ = nullptr;
    XmlTagParser* block_ = nullptr;
    XmlTagParser* copySeq_ = nullptr;
    XmlTagParser* adr_ = nullptr;
    XmlTagParser* condition_ = nullptr;
    XmlTagParser* teleInfo_ = nullptr;
    XmlVTabParser* rasters_ = nullptr;
    XmlVTabParser* teleModes_ = nullptr;

    // Scratch values of the attributes.
    char text_[MEASCFG_TEXT_LEN] = {};
    int32_t numBlocks_ = 0, numConditions_ = 0, version_ = 0, protocol_ = 0;
    // idx_ is shared by Block, CopySeq, adr, Condition and GlobStartCond. A nested tag overwrites
    // it, so an outer index has to be copied before the children are read. In condId_, -1 means
    // that no condition was given.
    int32_t idx_ = 0, condId_ = -1, numSeqs_ = 0, trueDiv_ = 0, falseDiv_ = 0, raster_ = 0;
    int32_t teleBlk_ = -1;
    int32_t align_ = 0, size_ = 0, num_ = 0, pretrigger_ = 0;
    uint32_t adr_value_ = 0;
    float time_ = 0.0f;
    uint32_t baudrate_ = 0, pause_ = 0, projectCode_ = 0, softwareId_ = 0, telePort_ = 0;
    uint32_t dataRate_ = 0;
    int32_t teleMode_ = 0;
    char teleIp_[64] = {};

    // Copy sequences of the block being read.
    uint32_t seqAdr_[kMaxSeqs][kMaxAddresses] = {};
    // Entry q belongs to the CopySeq with idx q; only the first seqNum_[q] addresses of row q
    // count.
    int32_t seqNum_[kMaxSeqs] = {};
    int32_t seqSize_[kMaxSeqs] = {};
    int32_t seqAlign_[kMaxSeqs] = {};

    // Not null only while getConfig is running.
    MEASConfiguration* cfg_ = nullptr;
    // Set to 1 by readBlock for each block index seen and checked by getConfig at the end.
    uint8_t defined_[256] = {};
    bool acqSeen_ = false;
    bool noCheckFailed_ = false;
};
