// XCP slave: connection, commands, memory access, calibration pages (see xcp_slave.h).
#include "bus/xcp_slave.h"
#include "bus/xcp_slave_test_seams.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "bus/diag_service.h"
#include "bus/xcp_daq_internal.h"
#include "bus/xcp_eth.h"
#include "frame/appl_param.h"
#include "frame/seram.h"
#include "frame/syslogx.h"

namespace {

constexpr uint8_t RESOURCE_CALPAG = 0x01;
constexpr uint8_t SS_STORE_CAL_REQ = 0x01;
constexpr uint32_t STATE_DISCONNECTED = 0;
constexpr uint32_t STATE_CONNECTED = 2;
constexpr uint32_t MASTER_PRESENT_TIMEOUT_S = 4;
constexpr char kIdText3[] = "KLV11 data logger";

struct XcpSegment {
    uint8_t number, pages, ecuPage, xcpPage, mode, extension;
    uint32_t start, length;
};
struct XcpPage {
    uint8_t number, properties;
    uint32_t address, size;
};

XcpSegment XCP_SEGMENT0{};
XcpPage XCP_PAGE0[2]{};

XcpSlavePeers peers;
std::atomic<uint8_t> xcp_no_reconnect_flag{0};
std::atomic<uint8_t> xcp_shutdown_now_flag{0};
std::atomic<uint8_t> xcp_comms_reset_is_active{0};
std::atomic<uint8_t> timerError{0};
uint32_t xcp_cp_num = 0;

// One message of the transmit queue: type, length (host order), 4 bytes for the transport
// header, the packet.
bool queueMessage(XcpConnection& c, uint32_t type, const uint8_t* packet, uint32_t length) {
    uint8_t m[XCP_TX_MSG_SIZE] = {};
    std::memcpy(m, &type, 4);
    std::memcpy(m + 4, &length, 4);
    if (length > 0)
        std::memcpy(m + 12, packet, length);
    return xcpTxFrame(c.number, m) == 1;
}

void txPacket(XcpConnection& c, const uint8_t* packet, uint32_t length) {
    queueMessage(c, XCP_TX_CTO, packet, length);
}

void xcpTxCTOErr(XcpConnection& c, uint8_t command, uint8_t error) {
    const uint8_t p[2] = {XCP_PID_ERR, error};
    txPacket(c, p, 2);
    SYSLOGX_FLOOD(LOG_ERR_P, "XCP Command %s: Error %s", xcpCommandCodeToString(command),
                  xcpErrorCodeToString(error));
}

void timerRoutine(TIMER_ID, void* arg) {
    const auto number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    if (xcpEthContextOf(number) != nullptr)
        xcpEthNotifyTimeout(number);
    else
        xcpMasterPresentTimeout(number);
}

void masterPresentClear(XcpConnection& c) {
    if (c.mpTimer != nullptr && timerCancelRt(c.mpTimer) != OK)
        SYSLOGX_FLOOD(LOG_ERR_P, "XCP: timer_cancel failed!");
    c.masterPresent.store(0);
}

void masterPresentRestart(XcpConnection& c) {
    c.presentTick.store(tickGet());
    if (c.number != 0)
        return;
    if (timerError.load() != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "XCP: timer error: master present will not be released");
        return;
    }
    if (c.mpTimer == nullptr) {
        c.mpTimer = timerCreateRt(timerRoutine, reinterpret_cast<void*>(uintptr_t{c.number}));
        if (c.mpTimer == nullptr) {
            SYSLOGX_FLOOD(LOG_ERR_P, "XCP: timer_create failed! errno %x",
                          static_cast<unsigned>(errnoGet()));
            timerError.store(1);
            return;
        }
        syslogx(LOG_INFO_P, "XCP: master present timeout timer setup done");
    } else if (timerCancelRt(c.mpTimer) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "XCP: timer_cancel failed!");
    }
    if (timerStartRt(c.mpTimer, c.mpTimeoutS * 1000000000u, 0) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "XCP: timer_settime failed! errno %x",
                      static_cast<unsigned>(errnoGet()));
        timerDeleteRt(c.mpTimer);
        c.mpTimer = nullptr;
        timerError.store(1);
        return;
    }
    c.masterPresent.store(1);
}

uint8_t xcpProtocolReset(XcpConnection& c) {
    if (semTake(c.daqMutex, WAIT_FOREVER) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "xcpProtocolReset: could not take daq semaphore (%s)",
                      rtosErrText(errnoGet()));
        return ERR_GENERIC;
    }
    c.state.store(STATE_DISCONNECTED);
    c.sessionStatus = 0;
    c.daqAllocState = 0;
    if (semGive(c.daqMutex) != OK) {
        SYSLOGX_FLOOD(LOG_ERR_P, "xcpProtocolReset: could not give daq semaphore (%s)",
                      rtosErrText(errnoGet()));
        return ERR_GENERIC;
    }
    return XCP_PID_RES;
}

void xcpConnect(XcpConnection& c) {
    c.presentTick.store(tickGet());
    c.state.store(STATE_CONNECTED);
    if (c.eth != nullptr)
        xcpEthReset(c.number);
    masterPresentClear(c);
    syslogx(LOG_INFO_P, "XCP: CONNECTED");
}

void xcpDisconnect(XcpConnection& c) {
    xcpProtocolReset(c);
    masterPresentClear(c);
    xcpFreeDAQ(c.number);
    syslogx(LOG_INFO_P, "XCP: DISCONNECTED");
}

void answerConnect(XcpConnection& c) {
    // The response leaves with the counter the session had; the transport's counters restart
    // behind it, so the first response and data packet of the new session carry CTR 1.
    const uint8_t r[8] = {XCP_PID_RES, c.resource, 0x80, XCP_MAX_CTO, 0xFF, 0x00, 0x01, 0x01};
    txPacket(c, r, 8);
    xcpConnect(c);
}

// Pages -------------------------------------------------------------------------------------

uint8_t xcpSetCalPage(XcpConnection&, uint8_t segment, uint8_t page, uint8_t mode) {
    uint8_t result = XCP_PID_RES;
    if ((mode & 0x01) != 0) {
        const uint32_t a = XCP_PAGE0[page].address;
        if (seramVirtualAddrIsRefpage(a) != 0) {
            seramSetRefpageActive();
            XCP_SEGMENT0.ecuPage = page;
        } else if (seramVirtualAddrIsWorkpage(a) != 0) {
            seramSetWorkpageActive();
            XCP_SEGMENT0.ecuPage = page;
        } else {
            result = ERR_PAGE_NOT_VALID;
        }
    }
    if ((mode & 0x02) != 0)
        XCP_SEGMENT0.xcpPage = page;
    (void)segment;
    return result;
}

uint8_t xcpCopyCalPage(uint8_t srcPage, uint8_t dstPage) {
    const XcpPage& s = XCP_PAGE0[srcPage];
    const XcpPage& d = XCP_PAGE0[dstPage];
    if (seramCopyPage(d.address, s.address, s.size) == 0) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "xcpCopyCalPage(): seramCopyPage returned FALSE: address from 0x%x, address "
                      "to: 0x%x size: 0x%x",
                      s.address, d.address, s.size);
        return ERR_ACCESS_DENIED;
    }
    return XCP_PID_RES;
}

void xcpStoreCalReqCallback(int32_t result, void* context) {
    const auto number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    XcpConnection& c = xcpHandle[number];
    syslogx(LOG_INFO_P, "xcpStoreCalReqCallback called, result is 0x%08x",
            static_cast<unsigned>(result));
    if (result != 0) {
        // The dataset on the unit is the old one: the next start loads it.
        syslogx(LOG_ERR_P, "xcpStoreCalReqCallback: storing the calibration dataset failed");
    }
    c.sessionStatus &= static_cast<uint8_t>(~SS_STORE_CAL_REQ);
    taskDelay(sysClkRateGet());
    if (peers.startPostrun != nullptr)
        peers.startPostrun();
}

uint8_t xcpStoreCalReq(XcpConnection& c) {
    if ((XCP_SEGMENT0.mode & 0x01) == 0)
        return ERR_OUT_OF_RANGE;
    if (peers.awm_man_stop != nullptr)
        peers.awm_man_stop();
    c.sessionStatus |= SS_STORE_CAL_REQ;
    xcp_no_reconnect_flag.store(1);
    uint8_t code = xcpCopyCalPage(1, 0);
    if (code == XCP_PID_RES &&
        seramCopyRefToFlashpage(xcpStoreCalReqCallback,
                                reinterpret_cast<void*>(uintptr_t{c.number})) == 0) {
        syslogx(LOG_ERR_P, "xcpStoreCalReq(): the store of the calibration dataset did not start");
        code = ERR_GENERIC;
    }
    if (code != XCP_PID_RES) {
        // The computed channels are stopped and cannot be restarted from here: rather than run
        // on degraded, the application ends in order; the dataset on the unit is unchanged.
        c.sessionStatus &= static_cast<uint8_t>(~SS_STORE_CAL_REQ);
        if (peers.startPostrun != nullptr)
            peers.startPostrun();
    }
    return code;
}

// Memory access --------------------------------------------------------------------------------

}  // namespace

uint8_t xcpValidateMTA_Address(uint8_t extension, uint32_t address) {
    if (extension != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "xcpValidateMTA_Address(): Address-Extension not supported: "
                      "address_extension: 0x%x, virtual address (with PID): 0x%x",
                      extension, address);
        return ERR_OUT_OF_RANGE;
    }
    if ((address >> 24) != xcp_pid) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "xcpValidateMTA_Address(): PID not valid: 0x%x, virtual address (with PID): "
                      "0x%x",
                      address >> 24, address);
        return ERR_OUT_OF_RANGE;
    }
    return XCP_PID_RES;
}

namespace {

uint8_t xcpAddressConv(uint8_t extension, uint32_t address, uint32_t* out) {
    const uint8_t code = xcpValidateMTA_Address(extension, address);
    if (code != XCP_PID_RES)
        return code;
    uint32_t a = address & 0x00FFFFFF;
    if (a >= XCP_SEGMENT0.start && a - XCP_SEGMENT0.start < XCP_SEGMENT0.length)
        a += XCP_PAGE0[XCP_SEGMENT0.ecuPage].address - XCP_SEGMENT0.start;
    *out = a;
    return XCP_PID_RES;
}

uint8_t xcpReadMem(XcpConnection& c, uint32_t n, uint8_t* destination) {
    if (diagService_addrInUplBuf(c.mta, n) != 0) {
        diagService_readUpl(c.mta, destination, n);
    } else if (seramReadMemory(destination, c.mta, n) == 0) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "xcpReadMem(): address locked error returned by seramReadMemory(): 'to' "
                      "address: 0x%x, 'from' address: 0x%x, size: 0x%x",
                      0u, c.mta, n);
        return ERR_ACCESS_LOCKED;
    }
    c.mta += n;
    return XCP_PID_RES;
}

uint8_t xcpWriteMem(XcpConnection& c, uint32_t n, const uint8_t* source) {
    if (diagService_addrInDwnBuf(c.mta, n) != 0) {
        diagService_writeDwn(c.mta, source, n);
    } else if (n > 0 && seramDownload(c.mta, source, n) == 0) {
        return ERR_ACCESS_DENIED;
    }
    c.mta += n;
    return XCP_PID_RES;
}

// Commands ------------------------------------------------------------------------------------

bool segmentValid(uint8_t s) {
    return s == 0;
}
bool pageValid(uint8_t p) {
    return p < XCP_SEGMENT0.pages;
}
bool calpag(const XcpConnection& c) {
    return (c.resource & RESOURCE_CALPAG) != 0;
}

uint8_t disconnectCmd(XcpConnection&, const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
    return XCP_PID_RES;  // answered and carried out by the caller
}

uint8_t getStatusCmd(XcpConnection& c, const uint8_t*, uint32_t, uint8_t* r, uint32_t* rl) {
    r[1] = c.sessionStatus;
    xcp_put16(r + 4, c.sessionConfigId);
    *rl = 6;
    return XCP_PID_RES;
}

uint8_t getCommModeInfoCmd(XcpConnection&, const uint8_t*, uint32_t, uint8_t* r, uint32_t* rl) {
    r[2] = 0;  // COMM_MODE_OPTIONAL
    r[7] = 0x10;
    *rl = 8;
    return XCP_PID_RES;
}

uint8_t getIdCmd(XcpConnection&, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    const uint8_t type = p[1];
    if (type > 4)
        return ERR_OUT_OF_RANGE;
    const char* text = type == 0 ? "RVT" : type == 1 ? seramGetEPKPtr() : type == 3 ? kIdText3 : "";
    // The text travels in this response: what does not fit the packet is cut.
    const uint32_t n = static_cast<uint32_t>(strnlen(text, XCP_MAX_CTO - 8));
    r[1] = 1;
    xcp_put32(r + 4, n);
    std::memcpy(r + 8, text, n);
    *rl = 8 + n;
    return XCP_PID_RES;
}

uint8_t setRequestCmd(XcpConnection& c, const uint8_t* p, uint32_t, uint8_t*, uint32_t*) {
    if (p[1] != 0x01)
        return ERR_OUT_OF_RANGE;
    if ((c.sessionStatus & SS_STORE_CAL_REQ) != 0)
        return ERR_CMD_BUSY;
    c.sessionConfigId = xcp_get16(p + 2);
    return xcpStoreCalReq(c);
}

uint8_t setMtaCmd(XcpConnection& c, const uint8_t* p, uint32_t, uint8_t*, uint32_t*) {
    uint32_t a = 0;
    const uint8_t code = xcpAddressConv(p[3], xcp_get32(p + 4), &a);
    if (code != XCP_PID_RES)
        return code;
    c.mta = a;
    c.mtaExt = p[3];
    return XCP_PID_RES;
}

// UPLOAD and SHORT_UPLOAD.
uint8_t uploadCmd(XcpConnection& c, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    const uint32_t n = p[1];
    uint32_t a = c.mta;
    if (p[0] == CC_SHORT_UPLOAD) {
        const uint8_t code = xcpAddressConv(p[3], xcp_get32(p + 4), &a);
        if (code != XCP_PID_RES)
            return code;
    }
    if (n == 0xFF) {
        if (p[0] == CC_SHORT_UPLOAD)
            SYSLOGX_FLOOD(LOG_ERR_P,
                          "xcpShortUpload(): size out of range of CTO: size: 0x%x, MAX_CTO: 0x%x",
                          0xFFu, 0xFFu);
        return ERR_OUT_OF_RANGE;
    }
    const uint32_t saved = c.mta;
    c.mta = a;
    const uint8_t code = xcpReadMem(c, n, r + 1);
    if (code != XCP_PID_RES) {
        c.mta = saved;
        return code;
    }
    *rl = n + 1;
    return XCP_PID_RES;
}

uint8_t buildChecksumCmd(XcpConnection& c, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    const uint32_t size = xcp_get32(p + 4);
    if (seramVirtualAddrRangeIsReadAccessAllowed(c.mta, size) == 0)
        return ERR_OUT_OF_RANGE;
    r[1] = 0x08;
    xcp_put32(r + 4, seramBuildChksum(c.mta, size));
    c.mta += size;
    *rl = 8;
    return XCP_PID_RES;
}

uint8_t userCmd(XcpConnection& c, const uint8_t* p, uint32_t len, uint8_t* r, uint32_t* rl) {
    if (p[1] != 0x20) {
        SYSLOGX_FLOOD(LOG_ERR_P, "xcpStateConnected(): diagService() sub_command %#x not supported",
                      static_cast<unsigned>(p[1]));
        return ERR_CMD_SYNTAX;
    }
    const uint16_t service = xcp_get16(p + 2);
    uint32_t upload = 0, download = 0;
    uint8_t upLen = 0, reserved = 0;
    if (diagService(service, p + 4, len - 4, &upload, &upLen, &reserved, &download) != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P,
                      "xcpStateConnected(): diagService() with serviceNumber %#x returned an "
                      "error",
                      static_cast<unsigned>(service));
        return ERR_CMD_SYNTAX;
    }
    c.mta = download != 0 ? download : upload;
    c.mtaExt = 0;
    r[1] = upLen;
    r[2] = reserved;
    *rl = 3;
    return XCP_PID_RES;
}

uint8_t downloadCmd(XcpConnection& c, const uint8_t* p, uint32_t len, uint8_t*, uint32_t*) {
    if (!calpag(c))
        return ERR_GENERIC;
    const uint32_t n = p[1];
    if (n >= 254)
        return ERR_OUT_OF_RANGE;
    if (len < 2 + n)
        return ERR_CMD_SYNTAX;
    return xcpWriteMem(c, n, p + 2);
}

uint8_t shortDownloadCmd(XcpConnection& c, const uint8_t* p, uint32_t len, uint8_t*, uint32_t*) {
    if (!calpag(c))
        return ERR_GENERIC;
    uint32_t a = 0;
    const uint8_t code = xcpAddressConv(p[3], xcp_get32(p + 4), &a);
    if (code != XCP_PID_RES)
        return code;
    const uint32_t n = p[1];
    if (n >= 248)
        return ERR_OUT_OF_RANGE;
    if (len < 8 + n)
        return ERR_CMD_SYNTAX;
    const uint32_t saved = c.mta;
    c.mta = a;
    const uint8_t w = xcpWriteMem(c, n, p + 8);
    if (w != XCP_PID_RES)
        c.mta = saved;
    return w;
}

uint8_t setCalPageCmd(XcpConnection& c, const uint8_t* p, uint32_t, uint8_t*, uint32_t*) {
    if (!calpag(c))
        return ERR_GENERIC;
    if (!segmentValid(p[2]))
        return ERR_SEGMENT_NOT_VALID;
    if (!pageValid(p[3]))
        return ERR_PAGE_NOT_VALID;
    return xcpSetCalPage(c, p[2], p[3], p[1]);
}

uint8_t getCalPageCmd(XcpConnection& c, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    if (!calpag(c))
        return ERR_GENERIC;
    if (!segmentValid(p[2]))
        return ERR_SEGMENT_NOT_VALID;
    if (p[1] == 1)
        r[3] = XCP_SEGMENT0.ecuPage;
    else if (p[1] == 2)
        r[3] = XCP_SEGMENT0.xcpPage;
    else
        return ERR_MODE_NOT_VALID;
    *rl = 4;
    return XCP_PID_RES;
}

uint8_t getPagProcessorInfoCmd(XcpConnection&, const uint8_t*, uint32_t, uint8_t* r, uint32_t* rl) {
    r[1] = 1;
    r[2] = 0x01;
    *rl = 3;
    return XCP_PID_RES;
}

uint8_t getSegmentInfoCmd(XcpConnection&, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    if (!segmentValid(p[2]))
        return ERR_SEGMENT_NOT_VALID;
    if (p[1] >= 2)
        return ERR_OUT_OF_RANGE;
    if (p[1] == 0) {
        xcp_put32(r + 4, p[3] == 0 ? (XCP_SEGMENT0.start | (static_cast<uint32_t>(xcp_pid) << 24))
                                   : XCP_SEGMENT0.length);
        *rl = 8;
    } else {
        r[1] = XCP_SEGMENT0.pages;
        *rl = 6;
    }
    return XCP_PID_RES;
}

uint8_t getPageInfoCmd(XcpConnection&, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    if (!segmentValid(p[2]))
        return ERR_SEGMENT_NOT_VALID;
    if (!pageValid(p[3]))
        return ERR_PAGE_NOT_VALID;
    r[1] = XCP_PAGE0[p[3]].properties;
    *rl = 4;
    return XCP_PID_RES;
}

uint8_t setSegmentModeCmd(XcpConnection&, const uint8_t* p, uint32_t, uint8_t*, uint32_t*) {
    if (!segmentValid(p[2]))
        return ERR_SEGMENT_NOT_VALID;
    XCP_SEGMENT0.mode = p[1];
    return XCP_PID_RES;
}

uint8_t getSegmentModeCmd(XcpConnection&, const uint8_t* p, uint32_t, uint8_t* r, uint32_t* rl) {
    if (!segmentValid(p[2]))
        return ERR_SEGMENT_NOT_VALID;
    r[2] = XCP_SEGMENT0.mode;
    *rl = 3;
    return XCP_PID_RES;
}

uint8_t copyCalPageCmd(XcpConnection&, const uint8_t* p, uint32_t, uint8_t*, uint32_t*) {
    if (p[3] == 0 && p[4] == 0)
        return ERR_WRITE_PROTECTED;
    if (!segmentValid(p[1]) || !segmentValid(p[3]))
        return ERR_SEGMENT_NOT_VALID;
    if (!pageValid(p[2]) || !pageValid(p[4]))
        return ERR_PAGE_NOT_VALID;
    return xcpCopyCalPage(p[2], p[4]);
}

// The commands of the connected state that the dispatcher serves itself (CONNECT and SYNCH are
// answered before the table is looked at); the DAQ part serves its own rows.
constexpr XcpCommand kCommands[] = {
    {CC_DISCONNECT, 1, disconnectCmd},
    {CC_GET_STATUS, 1, getStatusCmd},
    {CC_GET_COMM_MODE_INFO, 1, getCommModeInfoCmd},
    {CC_GET_ID, 2, getIdCmd},
    {CC_SET_REQUEST, 4, setRequestCmd},
    {CC_SET_MTA, 8, setMtaCmd},
    {CC_UPLOAD, 2, uploadCmd},
    {CC_SHORT_UPLOAD, 8, uploadCmd},
    {CC_BUILD_CHECKSUM, 8, buildChecksumCmd},
    {CC_USER_CMD, 4, userCmd},
    {CC_DOWNLOAD, 2, downloadCmd},
    {CC_SHORT_DOWNLOAD, 8, shortDownloadCmd},
    {CC_SET_CAL_PAGE, 4, setCalPageCmd},
    {CC_GET_CAL_PAGE, 3, getCalPageCmd},
    {CC_GET_PAG_PROCESSOR_INFO, 1, getPagProcessorInfoCmd},
    {CC_GET_SEGMENT_INFO, 5, getSegmentInfoCmd},
    {CC_GET_PAGE_INFO, 4, getPageInfoCmd},
    {CC_SET_SEGMENT_MODE, 3, setSegmentModeCmd},
    {CC_GET_SEGMENT_MODE, 3, getSegmentModeCmd},
    {CC_COPY_CAL_PAGE, 5, copyCalPageCmd},
};

// The row of a served command; null for a code that is not served.
const XcpCommand* findCommand(uint8_t code) {
    for (const XcpCommand& k : kCommands) {
        if (k.code == code)
            return &k;
    }
    for (const XcpCommand& k : xcpDaqCommands()) {
        if (k.code == code)
            return &k;
    }
    return nullptr;
}

void xcpStateDisconnected(XcpConnection& c, const uint8_t* p, uint32_t len) {
    if (len < 2 || p[0] != CC_CONNECT || xcp_no_reconnect_flag.load() != 0)
        return;
    if (p[1] != 0) {
        SYSLOGX_FLOOD(LOG_ERR_P, "XCP Connect: User defined mode not supported");
        return;
    }
    answerConnect(c);
}

void xcpStateConnected(XcpConnection& c, const uint8_t* p, uint32_t len) {
    const uint8_t code = p[0];
    if (code == CC_SYNCH) {
        const uint8_t e[2] = {XCP_PID_ERR, ERR_CMD_SYNCH};
        txPacket(c, e, 2);
        masterPresentRestart(c);
        return;
    }
    if (code == CC_CONNECT) {
        if (len < 2 || xcp_no_reconnect_flag.load() != 0)
            return;
        if (p[1] != 0) {
            SYSLOGX_FLOOD(LOG_ERR_P, "XCP Connect: User defined mode not supported");
            return;
        }
        answerConnect(c);
        masterPresentRestart(c);
        return;
    }
    const XcpCommand* command = findCommand(code);
    if (command == nullptr) {
        xcpTxCTOErr(c, code, ERR_CMD_UNKNOWN);
        return;
    }
    if (len < command->minLength) {
        xcpTxCTOErr(c, code, ERR_CMD_SYNTAX);
        masterPresentRestart(c);
        return;
    }
    uint8_t r[XCP_PACKET_MAX] = {};
    uint32_t rl = 1;
    const uint8_t result = command->handler(c, p, len, r, &rl);
    if (result == XCP_PID_RES) {
        r[0] = XCP_PID_RES;
        txPacket(c, r, rl);
        if (code == CC_DISCONNECT)
            xcpDisconnect(c);
    } else {
        if (code == CC_WRITE_DAQ && result == ERR_OUT_OF_RANGE && len >= 2 && p[1] != 0xFF)
            SYSLOGX_FLOOD(LOG_ERR_P, "XCP WRITE_DAQ: Bit Offset not supported.");
        xcpTxCTOErr(c, code, result);
    }
    masterPresentRestart(c);
}

void fillPages() {
    XCP_PAGE0[0] = {0, 0x0A, seramGetVirtualRefpageAddr(), seramGetRefpageSize()};
    XCP_PAGE0[1] = {1, 0x2A, seramGetVirtualWorkpageAddr(), seramGetWorkpageSize()};
    XCP_SEGMENT0 = {0, 2, 0, 0, 0, 0, seramGetVirtualRefpageAddr(), seramGetRefpageSize()};
}

}  // namespace

XcpConnection xcpHandle[XCP_MAX_CONNECTIONS];
uint8_t xcp_pid = 0;

void xcp_setPeers(const XcpSlavePeers& p) {
    peers = p;
}

const XcpSlavePeers& xcp_peers() {
    return peers;
}

uint8_t xcpTxFrame(uint32_t connection, const uint8_t* msg) {
    if (connection >= XCP_MAX_CONNECTIONS || xcpHandle[connection].txq == nullptr)
        return 0;
    // A response that nothing queued waits ahead of needs no hop through the send task.
    if (xcpEthSendNow(connection, msg))
        return 1;
    xcpEthQueueing(connection, 1);
    if (msgQSend(xcpHandle[connection].txq, msg, XCP_TX_MSG_SIZE, NO_WAIT, 0) != OK) {
        xcpEthQueueing(connection, -1);
        SYSLOGX_FLOOD(LOG_ERR_P, "xcpTxFrame(): msgQSend() error: %s", rtosErrText(errnoGet()));
        return 0;
    }
    return 1;
}

uint8_t xcpQueueDto(uint32_t connection, const uint8_t* packet, uint32_t length) {
    return queueMessage(xcpHandle[connection], XCP_TX_DTO, packet, length) ? 1 : 0;
}

uint8_t xcpQueueType(uint32_t connection, uint32_t type) {
    return queueMessage(xcpHandle[connection], type, nullptr, 0) ? 1 : 0;
}

uint8_t xcpProtocolLayerInit(uint32_t connection, uint32_t number) {
    if (connection >= XCP_MAX_CONNECTIONS)
        return 1;
    XcpConnection& c = xcpHandle[connection];
    if (c.daqMutex == nullptr) {
        c.daqMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        if (c.daqMutex == nullptr) {
            syslogx(LOG_ERR_P, "xcpDAQMutexInit(): semMCreate request failed for cpNum %d",
                    static_cast<int>(number));
            return 1;
        }
    }
    c.number = number;
    c.resource = connection == 0 ? 0x05 : 0x04;
    c.sessionConfigId = 0;
    c.mta = 0;
    c.mtaExt = 0;
    xcpProtocolReset(c);
    xcpDaqInitConnection(c);
    if ((c.resource & RESOURCE_CALPAG) != 0) {
        fillPages();
        xcpSetCalPage(c, 0, 0, 0x83);
    }
    c.masterPresent.store(0);
    c.mpTimeoutS = MASTER_PRESENT_TIMEOUT_S;
    if (c.txq == nullptr) {
        c.txq = msgQCreate(XCP_TX_QUEUE_DEPTH, XCP_TX_MSG_SIZE, MSG_Q_PRIORITY);
        if (c.txq == nullptr) {
            syslogx(LOG_ERR_P, "xcpQueueInit(): Failed to create Queue for cpNum %d",
                    static_cast<int>(number));
            return 1;
        }
    }
    return 0;
}

uint8_t xcpInitialize() {
    xcp_no_reconnect_flag.store(0);
    xcp_shutdown_now_flag.store(0);
    xcp_pid = static_cast<uint8_t>(AppMan_getPID());
    const uint16_t port = AppMan_getXCPPort();
    if (xcpProtocolLayerInit(0, 0) != 0)
        return 1;
    if (xcpEthInit(0, AppMan_getIPv4Addr(), port) != 0)
        return 1;
    xcp_cp_num++;
    return 0;
}

uint8_t xcpTestInit(uint8_t pid) {
    xcp_pid = pid;
    if (xcpProtocolLayerInit(0, 0) != 0)
        return 1;
    xcp_cp_num = 1;
    return 0;
}

void xcpTestReset() {
    XcpConnection& c = xcpHandle[0];
    xcpFreeDAQ(0);
    masterPresentClear(c);
    xcp_no_reconnect_flag.store(0);
    xcp_shutdown_now_flag.store(0);
    xcp_comms_reset_is_active.store(0);
    timerError.store(0);
    uint8_t m[XCP_TX_MSG_SIZE];
    while (c.txq != nullptr && msgQReceive(c.txq, m, sizeof m, NO_WAIT) > 0) {
    }
    xcpProtocolLayerInit(0, 0);
}

int xcpCommandProcessor(uint32_t connection, const uint8_t* msg) {
    if (connection >= xcp_cp_num || xcp_shutdown_now_flag.load() != 0)
        return 0;
    XcpConnection& c = xcpHandle[connection];
    uint32_t len = 0;
    std::memcpy(&len, msg, 4);
    if (len == 0 || len > XCP_MAX_CTO)
        return 0;
    const uint8_t* p = msg + 8;
    const uint32_t state = c.state.load();
    if (state == STATE_DISCONNECTED)
        xcpStateDisconnected(c, p, len);
    else if (state == STATE_CONNECTED)
        xcpStateConnected(c, p, len);
    else
        xcpProtocolReset(c);
    return 0;
}

namespace {

constexpr size_t kCommandNameCount = 0x100 - XCP_FIRST_COMMAND_CODE;
constexpr std::array<const char*, kCommandNameCount> kCommandNames = [] {
    std::array<const char*, kCommandNameCount> n{};
#define XCP_COMMAND_NAME(name, code) n[code - XCP_FIRST_COMMAND_CODE] = #name;
    XCP_COMMAND_CODES(XCP_COMMAND_NAME)
#undef XCP_COMMAND_NAME
    return n;
}();
static_assert(std::find(kCommandNames.begin(), kCommandNames.end(), nullptr) == kCommandNames.end(),
              "every code from the first one up has its name");

}  // namespace

const char* xcpCommandCodeToString(uint8_t code) {
    return code >= XCP_FIRST_COMMAND_CODE ? kCommandNames[code - XCP_FIRST_COMMAND_CODE]
                                          : "UNKNOWN";
}

const char* xcpErrorCodeToString(uint8_t code) {
    switch (code) {
#define XCP_ERROR_NAME(name, value) \
    case value:                     \
        return #name;
        XCP_ERROR_CODES(XCP_ERROR_NAME)
#undef XCP_ERROR_NAME
        case XCP_PID_RES:
            return "OK";
        default:
            return "UNKNOWN";
    }
}

uint8_t xcpMasterPresent() {
    return xcpHandle[0].masterPresent.load();
}

void xcpMasterPresentTimeout(uint32_t connection) {
    if (connection >= XCP_MAX_CONNECTIONS)
        return;
    XcpConnection& c = xcpHandle[connection];
    c.masterPresent.store(0);
    if (xcp_comms_reset_is_active.load() != 0 && c.state.load() == STATE_CONNECTED) {
        syslogx(LOG_NOTICE_P, "XCP: Force Disconnect");
        xcpDisconnect(c);
    }
    syslogx(LOG_WARN_P, "XCP: TIMEOUT on instance number %d", static_cast<int>(connection));
}

void xcp_100ms() {
    for (uint32_t i = 0; i < xcp_cp_num; ++i) {
        xcpEth_100ms(i);
        xcpDaqReportLosses(xcpHandle[i]);
    }
}

uint8_t xcpMasterPinned(uint32_t connection) {
    if (connection >= xcp_cp_num)
        return 0;
    const XcpConnection& c = xcpHandle[connection];
    const uint64_t pin = static_cast<uint64_t>(MASTER_PRESENT_TIMEOUT_S) * sysClkRateGet();
    return c.state.load() == STATE_CONNECTED && tickGet() - c.presentTick.load() < pin ? 1 : 0;
}

uint8_t xcpSessionTakeOver(uint32_t connection) {
    if (connection >= xcp_cp_num || xcp_no_reconnect_flag.load() != 0 ||
        xcp_shutdown_now_flag.load() != 0)
        return 0;
    XcpConnection& c = xcpHandle[connection];
    if (c.state.load() == STATE_CONNECTED) {
        syslogx(LOG_NOTICE_P, "XCP: session taken over by a new master");
        xcpDisconnect(c);
    }
    return 1;
}

void xcp_shutdown_now() {
    xcp_no_reconnect_flag.store(1);
    xcp_shutdown_now_flag.store(1);
    for (uint32_t i = 0; i < xcp_cp_num; ++i) {
        XcpConnection& c = xcpHandle[i];
        if (c.state.load() != STATE_CONNECTED)
            continue;
        const uint8_t ev[7] = {XCP_PID_EV, 0x07, 'R', 'E', 'S', 'E', 'T'};
        txPacket(c, ev, 7);
        xcpStartStopSynch(i, 0);
    }
}

uint32_t xcpConnectionGetState(uint32_t number) {
    return number < xcp_cp_num ? xcpHandle[number].state.load() : 3;
}

void xcp_activate_xcp_comms_reset(uint8_t on) {
    xcp_comms_reset_is_active.store(on == 1 ? 1 : 0);
}

MSG_Q_ID xcpTxQueue(uint32_t connection) {
    return connection < XCP_MAX_CONNECTIONS ? xcpHandle[connection].txq : nullptr;
}

XcpEthContext* xcpEthContextOf(uint32_t connection) {
    return connection < XCP_MAX_CONNECTIONS ? xcpHandle[connection].eth : nullptr;
}

void xcpSetEthContext(uint32_t connection, XcpEthContext* ctx) {
    if (connection < XCP_MAX_CONNECTIONS)
        xcpHandle[connection].eth = ctx;
}
