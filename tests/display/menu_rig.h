// What the menu tests share: a menu read from a Menu body with a bridge that has no engine, key
// and link inputs set as the gateway would deliver them, clicks and popup answers posted on the
// engine's outgoing channel "hmout" as the engine does, and the menu events read back from the
// bridge's event log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display/display_data.h"
#include "display/display_eio.h"
#include "display/menu/display_menu.h"
#include "frame/cal_layout.h"
#include "frame/xml_reader.h"
#include "hmi/hme_io.h"
#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_vtime.h"
#include "tests/display/bridge_fixture.h"
#include "tests/display/eio_log.h"

namespace menutest {

using Events = std::vector<std::string>;

// A channel tag on an 8-bit signal-page address of its own.
inline std::string chan(const char* tag, int n, const char* vtab = nullptr) {
    char buf[256];
    snprintf(buf, sizeof buf,
             "<%s type=\"UINT8\" adr=\"010001%02X\" mask=\"0\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" "
             "e=\"0\" f=\"1\"%s%s%s/>",
             tag, n, vtab ? " vtab=\"" : "", vtab ? vtab : "", vtab ? "\"" : "");
    return buf;
}

inline std::string var(const char* name, const std::string& value, const char* type = "STRING") {
    return std::string("<Var name=\"") + name + "\" type=\"" + type + "\" value=\"" + value +
           "\"/>";
}

inline std::string element(int idx, const char* type, const std::string& body,
                           const char* extra = "") {
    return "<MenuElement idx=\"" + std::to_string(idx) + "\" type=\"" + type + "\"" + extra + ">" +
           body + "</MenuElement>";
}

inline std::string page(int idx, int num, int parent, const char* title, const std::string& body) {
    return "<MenuPage idx=\"" + std::to_string(idx) + "\" num=\"" + std::to_string(num) +
           "\" parent=\"" + std::to_string(parent) + "\" title=\"" + title + "\">" + body +
           "</MenuPage>";
}

// The five keys on channels 0x10 .. 0x14.
inline std::string allKeys() {
    return chan("StartInput", 0x10) + chan("EndInput", 0x11) + chan("UpInput", 0x12) +
           chan("DownInput", 0x13) + chan("SelectInput", 0x14);
}

inline void postHmout(const char* name, const char* format, uint8_t byte) {
    hme_io_t* w = hme_io_open("hmout", HME_IO_WRITER | HME_IO_NONBLOCK);
    ASSERT_NE(w, nullptr);
    hme_io_buffer_t* b = hme_io_serialize(nullptr, nullptr, name, format, &byte, 1);
    EXPECT_GE(hme_io_send(w, b), 0);
    hme_io_free_buffer(b);
    hme_io_close(w);
}

struct Rig : BridgeRig<DisplayMenu> {
    explicit Rig(const std::string& body, int num)
        : BridgeRig("Menu", body,
                    [num](XmlScan* scan, DisplayEIO* bridge, DisplayDataManager* manager) {
                        return std::make_unique<DisplayMenu>(scan, bridge, manager, num, 4);
                    }) {}

    // Sets the keys named in pressed ("o" open, "c" close, "u" up, "d" down, "s" select, digits
    // the link of that page) and leaves every other configured one released.
    void setKeys(const std::string& pressed) {
        std::map<DisplayData*, bool> state;
        const std::pair<char, menuKeyType_e> keys[] = {{'o', MENU_KEY_OPEN},
                                                       {'c', MENU_KEY_CLOSE},
                                                       {'u', MENU_KEY_UP},
                                                       {'d', MENU_KEY_DOWN},
                                                       {'s', MENU_KEY_SELECT}};
        for (const auto& [letter, key] : keys) {
            if (DisplayData* in = menu->keyInput(key)) {
                state[in] = state[in] || pressed.find(letter) != std::string::npos;
            }
        }
        for (int p = 0; p < 10; ++p) {
            if (DisplayData* in = menu->linkInput(p)) {
                state[in] = pressed.find(static_cast<char>('0' + p)) != std::string::npos;
            }
        }
        for (const auto& [in, down] : state) {
            const uint8_t v = down ? 1 : 0;
            in->putData(&v);
        }
    }
    // The engine reports line pos as selected (pos -1: "no line").
    void click(int pos) {
        cal_disp_menu_click() = 254;
        postHmout("menu_selected", "1s1 line", static_cast<uint8_t>(pos + 1));
        waitReceived([] { return cal_disp_menu_click() != 254; });
    }
    void popupAnswer(int choice) {
        postHmout("popup_selected", "1u1 choice", static_cast<uint8_t>(choice));
        // The receiver sets the mailbox at once; nothing outside shows it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vtWaitIdle(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    template <typename F>
    static void waitReceived(F done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(done());
        // The flag is written right after the channel, before the receiver waits again.
        vtWaitIdle(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void cycle(const std::string& pressed = "") {
        setKeys(pressed);
        vtAdvance(20);
        menu->cyclicCall();
    }
    // The menu events since the last mark, one text each.
    Events events(bool withInserts = false) {
        Events out;
        const std::vector<EioRec> all = eioEventLog();
        for (size_t i = from; i < all.size(); ++i) {
            const EioRec& r = all[i];
            const char* d = r.data.data();
            auto i32 = [&](size_t at) {
                int32_t v;
                memcpy(&v, d + at, 4);
                return std::to_string(v);
            };
            if (r.name == "menu_show") {
                int32_t f;
                memcpy(&f, d + 4, 4);
                out.push_back("show " + i32(0) + " " + std::to_string(f - 1));
            } else if (r.name == "menu_hide") {
                out.push_back("hide " + i32(0));
            } else if (r.name == "menu_key") {
                out.push_back("key " + i32(0));
            } else if (r.name == "menu_value") {
                float v;
                memcpy(&v, d + 8, 4);
                char b[32];
                snprintf(b, sizeof b, "%g", static_cast<double>(v));
                out.push_back("value " + i32(0) + " " + i32(4) + " " + b);
            } else if (r.name == "menu_text") {
                out.push_back("text " + i32(0) + " " + i32(4) + " " + std::string(d + 8));
            } else if (r.name == "menu_editnum") {
                const char* title = d + 5;
                const char* number = title + strlen(title) + 1;
                const char* zeros = number + strlen(number) + 1;
                out.push_back("edit '" + std::string(number) + "' '" + zeros + "' " + i32(0) + " " +
                              std::to_string(static_cast<uint8_t>(d[4])));
            } else if (r.name == "menu_popup") {
                out.push_back("popup" + std::string(d + 3));
            } else if (withInserts && r.name == "menu_create") {
                out.push_back("create " + i32(0) + " " + std::string(d + 4));
            } else if (withInserts && r.name == "menu_insert") {
                // Both forms: with value fields the format is longer.
                if (r.format.find("disp") != std::string::npos) {
                    out.push_back("insertv " + i32(0) + " " + std::to_string(d[4]) + " " +
                                  std::to_string(d[5]) + " " + std::to_string(d[6]) + " " +
                                  std::string(d + 7));
                } else {
                    out.push_back("insert " + i32(0) + " " + std::to_string(d[4]) + " " +
                                  std::string(d + 5));
                }
            } else if (withInserts && r.name == "menu_vtab") {
                out.push_back("vtab " + i32(0) + " " + std::string(d + 4));
            }
        }
        mark();
        return out;
    }

    std::unique_ptr<DisplayMenu>& menu = part;
};

}  // namespace menutest
