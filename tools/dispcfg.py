#!/usr/bin/env python3
"""Makes a display configuration (a GNU-tar "display.tar" holding "display/display.xml" and
"display/display.hmapp" with its script "display/scripts/display.lua") from a readable dashboard
description (see config/display/dashboard.txt). The script is the one of the display's folder of
"/romfs" (config/default/romfs/display/scripts/display.lua); with a third argument the tool also
writes the engine application of the packed configuration, "optim.hmapp", into that folder (and
the script beside it, when the folder is another one).

A "menu" block (see config/display/dashboard.txt for its keywords) adds the driver's menu:
its key inputs, its pages with their entries and the pages' hyperlink inputs.

Channel names are signal-page variables of the one calibration layout (frame/cal_layout.def);
their address, type and the owner PID give each channel tag. Underscores in label and text
values stand for blanks.

With "--packed" the tool writes the packed form instead: "display.bin" (a configuration chunk
for each Value and Label control, which its "cfg" variable names) and the "display.xml" that goes
with it, both into CFG_DIR (the unit's "cfg:"); the engine application is then "optim.hmapp" of
"/romfs".

usage: dispcfg.py DESCRIPTION OUT.tar [ROMFS_DISPLAY_DIR]
       dispcfg.py --packed DESCRIPTION CFG_DIR
"""
import io
import os
import re
import struct
import sys
import tarfile
from xml.sax.saxutils import quoteattr

import cal_names
import dispimages
from tool_input import InputError, help_asked, run, write_whole

HERE = os.path.dirname(os.path.abspath(__file__))
TYPES = {"u8": "UINT8", "s8": "SINT8", "u16": "UINT16", "s16": "SINT16", "u32": "UINT32",
         "s32": "SINT32", "f32": "FLOAT"}
TEMPLATES = ("Value", "Label", "Bar", "Gauge", "HBar", "BootLogo", "tbg")
ALARM_TEMPLATES = ("ClassicAlarm", "ModernAlarm")


def layout():
    return {name: (e.virt, e.type) for name, e in cal_names.entries().items()}


SOURCE = "description"  # the description being read and its line, for messages
LINE = 0


def fail(lineno, text):
    raise InputError(SOURCE, lineno, text)


def channel_tag(tag, name, pid, cal, lineno, factor="1", vtab=""):
    if name not in cal:
        fail(lineno, f"no variable {name} in the calibration layout")
    virt, typ = cal[name]
    if typ not in TYPES:
        fail(lineno, f"{name}: type {typ} cannot be shown")
    extra = f" vtab={quoteattr(vtab)}" if vtab else ""
    return (f'<{tag} type="{TYPES[typ]}" adr="{(pid << 24) | virt:08X}" mask="0" a="0" '
            f'b="{factor}" c="0" d="0" e="0" f="1" name={quoteattr(name)}{extra}/>')


MENU_KEYS = {"open": "StartInput", "close": "EndInput", "up": "UpInput", "down": "DownInput",
             "select": "SelectInput"}
ENTRY_TYPES = {"nav": "nav", "label": "label", "event": "eventname",
               "special": "special_function"}


def menu_entry(idx, words, pid, cal, lineno):
    """A MenuElement: TYPE TEXT [jumpto=N] [function=WORD] [event=NAME] [slot=N]
    [channel=NAME] [show=value|ascii|verbal|...] [decimals=N] [vtab=NAME]; or the entry into the
    ABS diagnostic menu: abs TITLE [can=INTERFACE]."""
    if len(words) >= 3 and words[1] == "abs":
        opts = dict(w.split("=", 1) for w in words[3:])
        return (f'<MenuABS idx="{idx}" can_idx="{int(opts.get("can", "0"))}" '
                f'title={quoteattr(words[2].replace("_", " "))}/>')
    if len(words) < 3 or words[1] not in ENTRY_TYPES:
        fail(lineno, "an entry needs a type (" + ", ".join(ENTRY_TYPES) + ") and a text")
    opts = dict(w.split("=", 1) for w in words[3:])
    head = f'<MenuElement idx="{idx}" type="{ENTRY_TYPES[words[1]]}"'
    if "show" in opts:
        head += f' displayType={quoteattr(opts.pop("show"))}'
    if "decimals" in opts:
        head += f' decimals="{int(opts.pop("decimals"))}"'
    out = [head + ">", '<Var name="text" type="STRING" value=%s/>'
           % quoteattr(words[2].replace("_", " "))]
    for key, name, typ in (("jumpto", "jumpto", "UINT16"), ("function", "special_function",
                           "STRING"), ("event", "eventname", "STRING"), ("slot", "measIdx",
                           "UINT16")):
        if key in opts:
            out.append(f'<Var name="{name}" type="{typ}" value={quoteattr(opts.pop(key))}/>')
    if "channel" in opts:
        out.append(channel_tag("ChInput", opts.pop("channel"), pid, cal, lineno,
                               vtab=opts.pop("vtab", "")))
    if opts:
        fail(lineno, "unknown entry settings " + ", ".join(sorted(opts)))
    return "".join(out) + "</MenuElement>"


def close_menu_page(menu, page):
    """Ends the page being read: its entry count is known only now."""
    if page:
        idx, parent, title, entries, links = page
        menu.append(f'    <MenuPage idx="{idx}" num="{len(entries)}" parent="{parent}" '
                    f'title={quoteattr(title)}>')
        menu += ["      " + e for e in entries + links]
        menu.append("    </MenuPage>")


def close(body, opened):
    if opened[0] == "AlarmArea":
        body.append("    </AlarmArea>")
        opened[0] = "Alarms"
    if opened[0]:
        body.append(f"    </{opened[0]}>")
        opened[0] = None


# The numbers an alarm takes (its settings, icon and frame colours): 8-bit numbers.
ALARM_NUMBERS = ("reset_mode", "blink_mode", "min_display_time_enable", "min_display_time",
                 "auto_reset_after_enable", "auto_reset_after", "retrigger_lock_time_enable",
                 "retrigger_lock_time", "icon_idx", "icon_color", "lower_box", "color_box",
                 "upper_box", "reset", "decimals")
# The icons the alarms of the description name ({"name_colour": (w, h, argb)}), shipped with it.
icons = {}


def control_body(opts, pid, cal, lineno, numbers):
    """The tags of a control's settings: its value input, 8-bit numbers, the limits and
    thresholds as floats, every other setting as a text."""
    out = []
    if "channel" in opts:
        out.append("        " + channel_tag("ChInput", opts.pop("channel"), pid, cal, lineno,
                                            opts.pop("factor", "1"), opts.pop("vtab", "")))
    for k in numbers:
        if k in opts:
            out.append(f'        <Var name="{k}" type="UINT8" value="{int(opts.pop(k))}"/>')
    for k in ("min", "max", "lower", "upper"):
        if k in opts:
            out.append(f'        <Var name="{k}" type="FLOAT" value="{float(opts.pop(k))}"/>')
    for k, v in sorted(opts.items()):
        out.append(f'        <Var name="{k}" type="STRING" '
                   f'value={quoteattr(v.replace("_", " "))}/>')
    return out


SCALED = ("Gauge", "HBar")


def scale_range(opts):
    """The scale's ends of a control's settings (0 to 100 unless given)."""
    return float(opts.get("min", 0)), float(opts.get("max", 100))


def scale_ticks(lo, hi):
    """A scale of five steps from lo to hi, each tick labelled with its value."""
    out = []
    for i in range(6):
        v = lo + (hi - lo) * i / 5
        out.append(f";{v:g};" + (f"{int(v)}" if v == int(v) else f"{v:g}"))
    return "|".join(out)


def build(text, chunks=None):
    """The page description; with a list for chunks, each Value and Label control also gets a
    configuration chunk of the packed file (appended there) and names it by its "cfg" number."""
    cal = layout()
    pid = 1
    head, vtabs, body = [], [], []
    width, height = 867, 480
    brightness = []
    idx = 0
    vtab_open = False
    in_set = False
    opened = [None]
    menu, menu_page, menu_num = [], None, None
    global LINE
    icons.clear()
    for lineno, raw in enumerate(text.splitlines(), 1):
        LINE = lineno
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        words = line.split()
        key = words[0]
        if raw.startswith("  ") and vtab_open:
            vtabs.append(f'      <Tab num="{int(words[0])}" str={quoteattr(words[1])}/>')
            continue
        if vtab_open:
            vtabs.append("    </VerbTab>")
            vtab_open = False
        if key == "display":
            width, height = int(words[1]), int(words[2])
        elif key == "pid":
            pid = int(words[1])
        elif key == "brightness":
            brightness = [int(w) for w in words[1:]]
            if len(brightness) > 6:
                fail(lineno, "at most six brightness levels")
        elif key == "pageinput":
            head.append("  " + channel_tag("PageInput", words[1], pid, cal, lineno))
        elif key == "brightnessinput":
            head.append("  " + channel_tag("BrightnessInput", words[1], pid, cal, lineno))
        elif key == "menu":
            menu_num = int(words[1])
        elif key == "menukey":
            if menu_num is None or words[1] not in MENU_KEYS:
                fail(lineno, "a menu key (" + ", ".join(MENU_KEYS) + ") after \"menu\"")
            menu.append("    " + channel_tag(MENU_KEYS[words[1]], words[2], pid, cal, lineno))
        elif key == "menupage":
            if menu_num is None or len(words) != 4:
                fail(lineno, "menupage IDX PARENT TITLE after \"menu\"")
            close_menu_page(menu, menu_page)
            menu_page = (int(words[1]), int(words[2]), words[3].replace("_", " "), [], [])
        elif key in ("entry", "link"):
            if menu_page is None:
                fail(lineno, f"{key} outside a menu page")
            if key == "entry":
                menu_page[3].append(menu_entry(len(menu_page[3]), words, pid, cal, lineno))
            else:
                menu_page[4].append(channel_tag("LinkInput", words[1], pid, cal, lineno))
        elif key == "vtab":
            vtabs.append(f"    <VerbTab name={quoteattr(words[1])} default={quoteattr(words[2])}>")
            vtab_open = True
        elif key == "pageset":
            close(body, opened)
            if in_set:
                body.append("  </PageSet>")
            body.append(f"  <PageSet name={quoteattr(words[1])}>")
            in_set = True
        elif key == "allpages":
            close(body, opened)
            body.append("    <AllPages>")
            opened[0] = "AllPages"
            idx = 0
        elif key == "page":
            close(body, opened)
            body.append(f'    <Page idx="{int(words[1])}" bg_color="{int(words[2], 16):06X}">')
            opened[0] = "Page"
            idx = 0
        elif key == "alarms":
            close(body, opened)
            body.append(f'    <Alarms num="{int(words[1])}">')
            opened[0] = "Alarms"
        elif key == "alarmarea":
            if opened[0] not in ("Alarms", "AlarmArea"):
                fail(lineno, "alarmarea after \"alarms\"")
            if opened[0] == "AlarmArea":
                body.append("    </AlarmArea>")
            body.append(f'    <AlarmArea idx="{int(words[1])}">')
            opened[0] = "AlarmArea"
            idx = 0
        elif key == "alarm":
            if opened[0] != "AlarmArea" or len(words) < 3 or words[1] not in ALARM_TEMPLATES:
                fail(lineno, "alarm TEMPLATE NAME inside an alarmarea (templates: "
                     + ", ".join(ALARM_TEMPLATES) + ")")
            opts = dict(w.split("=", 1) for w in words[3:])
            idx += 1
            body.append(f'      <Control idx="{idx}" name={quoteattr(words[2])} '
                        f'template="{words[1]}">')
            if "condition" in opts:
                body.append("        " + channel_tag("AlarmInput", opts.pop("condition"), pid,
                                                      cal, lineno, opts.pop("condfactor", "1")))
            number = {k: int(opts[k]) for k in ("icon_idx", "icon_color") if k in opts}
            if number.get("icon_idx", 0) != 0:
                entry = dispimages.icon_entry(number["icon_idx"], number.get("icon_color", 0))
                if entry is None:
                    fail(lineno, "icon_idx 1..22 and icon_color 1..9")
                icons.update(entry)
            settings = dict(opts)
            body += control_body(opts, pid, cal, lineno, ALARM_NUMBERS)
            if chunks is not None:
                chunks.append(alarm_chunk(words[1], settings))
                body.append(f'        <Var name="cfg" type="SINT32" value="{len(chunks)}"/>')
            body.append("      </Control>")
        elif key in TEMPLATES:
            if opened[0] not in ("Page", "AllPages"):
                fail(lineno, "a control outside a page")
            if len(words) < 6:
                fail(lineno, "a control needs a name, x, y, w and h")
            opts = dict(w.split("=", 1) for w in words[6:])
            x, y, w, h = (int(v) for v in words[2:6])
            idx += 1
            body.append(f'      <Control idx="{idx}" name={quoteattr(words[1])} '
                        f'template="{key}" x="{x}" y="{y}" w="{w}" h="{h}">')
            if key in SCALED:
                opts["ticks"] = scale_ticks(*scale_range(opts))
            settings = dict(opts)
            body += control_body(opts, pid, cal, lineno, ("decimals",))
            if chunks is not None and key in CHUNKS:
                chunks.append(CHUNKS[key](w, h, settings))
                body.append(f'        <Var name="cfg" type="SINT32" value="{len(chunks)}"/>')
            body.append("      </Control>")
        else:
            fail(lineno, f"unknown keyword {key}")
    if vtab_open:
        vtabs.append("    </VerbTab>")
    close(body, opened)
    if in_set:
        body.append("  </PageSet>")
    xml = ['<?xml version="1.0" encoding="UTF-8"?>',
           f'<Display x_res="{width}" y_res="{height}" version="1">']
    xml += head
    if menu_num is not None:
        close_menu_page(menu, menu_page)
        xml += [f'  <Menu num="{menu_num}">'] + menu + ["  </Menu>"]
    if vtabs:
        xml += ["  <VerbTabs>"] + vtabs + ["  </VerbTabs>"]
    if brightness:
        xml += ["  <Brightness>"] + [f'    <perc value="{p}"/>' for p in brightness]
        xml += ["  </Brightness>"]
    xml += [b for b in body if b != ""]
    xml.append("</Display>")
    return "\n".join(xml) + "\n", width, height


# The fonts come through the unit's "/romfs" drive (a unit root gets them when it is made): a
# model reaches the unit's drives and its own bundle, no other host file.
FONT = "/romfs/fonts/DejaVuSans.ttf"
FONT_BOLD = "/romfs/fonts/DejaVuSans-Bold.ttf"
FONT_MONO = "/romfs/fonts/DejaVuSansMono.ttf"
SCRIPT = os.path.join(HERE, "..", "config", "default", "romfs", "display", "scripts", "display.lua")


def col(argb):
    """A colour as the signed 32-bit number the widgets' colour arguments take."""
    return str(argb - (1 << 32) if argb >= 1 << 31 else argb)


def text_ext(text, size, colour, extra="", font=FONT):
    """A text render extension; text and size may be data-key references."""
    static = [f"font={font}", f"color=0x{colour:08X}"] + ([extra] if extra else [])
    dynamic = []
    for k, v in (("text", text), ("size", size)):
        (dynamic if v.startswith("${") else static).append(f"{k}={v}")
    return (f'<render handler="text" static-args="{",".join(static)}" '
            f'dynamic-args="{",".join(dynamic)}"/>')


# The variables of an alarm clone in the formats its widget reads them: the value as a float,
# the icon and frame colour numbers, the text colours and the reset symbol as 32-bit numbers,
# the thresholds as a flag and a float. The script sets them once the clone is made.
ALARM_VARS = (("value", "0", "4f1"), ("text", "", "1s0"), ("icon_idx", "0", "4s1"),
              ("icon_color", "0", "4s1"), ("lower_box", "0", "4s1"), ("color_box", "0", "4s1"),
              ("upper_box", "0", "4s1"), ("reset", "0", "4s1"), ("lower_text", "-1", "4s1"),
              ("color_text", "-1", "4s1"), ("upper_text", "-1", "4s1"),
              ("lower_limit", "0", "4s1"), ("upper_limit", "0", "4s1"),
              ("lower_value", "0", "4f1"), ("upper_value", "0", "4f1"), ("cfg", "0", "4s1"))


def alarm_template(name, widget, frames):
    """An alarm template: the alarm widget drawing the clone's variables; the size of an alarm
    area. "text_colours" lists the text colour for each frame colour number of the widget, the
    one that reads best on that frame."""
    static = ",".join([f"font={FONT_BOLD}", "font_size=22", "text_alignment=4"])
    dynamic = ",".join(["value=${control:value}", "render_text=${control:text}",
                        "icon_idx=${control:icon_idx}", "icon_color=${control:icon_color}",
                        "lower_box=${control:lower_box}", "color_box=${control:color_box}",
                        "upper_box=${control:upper_box}", "reset_mode=${control:reset}",
                        "lower_text=${control:lower_text}", "color_text=${control:color_text}",
                        "upper_text=${control:upper_text}", "lower_limit=${control:lower_limit}",
                        "upper_limit=${control:upper_limit}",
                        "lower_value=${control:lower_value}",
                        "upper_value=${control:upper_value}", "cfg=${control:cfg}"])
    colours = ",".join(col(dispimages.text_colour(f)) for f in frames)
    return ([f'    <control name="{name}" width="407" height="60">']
            + [f'      <data key="{k}" value="{v}" format="{f}"/>' for k, v, f in ALARM_VARS]
            + [f'      <data key="text_colours" value="{colours}" format="1s0"/>',
               f'      <render handler="{widget}" static-args="{static}" dynamic-args="{dynamic}"/>',
               "    </control>"])


# The variables of a scaled control (gauge, bar) in the formats its widget reads them; the
# script sets them from the control's settings.
SCALE_VARS = (("value", "0", "4f1"), ("ticks", "", "1s0"), ("lower_limit", "0", "4s1"),
              ("upper_limit", "0", "4s1"), ("lower_value", "0", "4f1"),
              ("upper_value", "0", "4f1"), ("value_min", "0", "4f1"), ("value_max", "100", "4f1"),
              ("cfg", "0", "4s1"))
# The chunk number ("cfg") of a packed configuration, which then gives every other argument.
SCALE_DYN = ["value=${control:value}", "cfg=${control:cfg}", "ticks=${control:ticks}",
             "lower_limit=${control:lower_limit}", "upper_limit=${control:upper_limit}",
             "lower_value=${control:lower_value}", "upper_value=${control:upper_value}",
             "value_min=${control:value_min}", "value_max=${control:value_max}"]
# Colours of the areas below the lower, between and above the upper threshold.
LOWER, NORMAL, UPPER = 0xFF2090F0, 0xFF30D030, 0xFFE02020


def scaled_template(name, widget, static, dynamic, extra=()):
    """A template of a widget with a scale and thresholds, over the control's dark fill."""
    return ([f'    <control name="{name}" width="400" height="400">']
            + [f'      <data key="{k}" value="{v}" format="{f}"/>' for k, v, f in SCALE_VARS]
            + ['      <render handler="fill" static-args="color=0xFF1C2733"/>',
               f'      <render handler="{widget}" static-args="{",".join(static)}" '
               f'dynamic-args="{",".join(SCALE_DYN + dynamic)}"/>']
            + ["      " + e for e in extra] + ["    </control>"])


def areas(name, values):
    """Arguments of the three colour areas (lower, normal, upper)."""
    return [f"{a}_{name}={col(v)}" for a, v in zip(("lower", "color", "upper"), values)]


# The look of the gauge and the bar, for the templates' arguments and the packed file's chunks.
GAUGE_STYLE = {"alignment": 2, "subsections": 4, "tick_mode": 0, "angle_start": 45,
               "angle_span": 270, "gauge": (LOWER, NORMAL, UPPER),
               "text": (0xFF80C0FF, 0xFFFFFFFF, 0xFFFF6060),
               "tick": (0xFF80C0FF, 0xFFD0D0D0, 0xFFFF6060)}
BAR_STYLE = {"tick_pos": 2, "tick_mode": 0, "subsections": 5, "style": 0, "title_alignment": 1,
             "bar": (6, 5, 2), "tick": (6, 1, 2), "title": (0xFF9FB3C8,) * 3}


def gauge_template():
    """"Gauge": the large modern gauge; its text is the value with the unit, its title below."""
    g = GAUGE_STYLE
    static = ([f"font={FONT_BOLD}"]
              + [f"{k}={g[k]}" for k in ("alignment", "subsections", "tick_mode", "angle_start",
                                         "angle_span")]
              + areas("gauge", g["gauge"]) + areas("text", g["text"]) + areas("tick", g["tick"]))
    dynamic = ["text=${control:gtext}", "decimals=${control:decimals}",
               "font_size=${control:fsize}"]
    title = text_ext("${control:title}", "${control:tsize}", 0xFF9FB3C8, "halign=2,valign=3")
    return scaled_template("Gauge", "Modern Gauge Large", static, dynamic, [title])


def bar_template():
    """"HBar": the horizontal bar in blocks of its colour area, the title at its left and the
    value at its right above the blocks."""
    b = BAR_STYLE
    static = ([f"font={FONT}"]
              + [f"{k}={b[k]}" for k in ("tick_pos", "tick_mode", "subsections", "style",
                                         "title_alignment")]
              + areas("bar", b["bar"]) + areas("tick", b["tick"]) + areas("title", b["title"]))
    value = text_ext("${control:text}", "26", 0xFFFFFFFF, "x=-12,halign=3", FONT_BOLD)
    return scaled_template("HBar", "Common Horizontal Bar", static,
                           ["render_title=${control:title}"], [value])


def model(width, height):
    """The engine application: templates of the display's controls, the page, menu, popup and
    editor layers, and the script actions that answer the display's events."""
    box = ",".join([f"font={FONT_BOLD}", "alignment=2", "lower_limit=0", "upper_limit=0",
                    f"lower_text={col(0xFFFFFFFF)}", f"color_text={col(0xFFFFFFFF)}",
                    f"upper_text={col(0xFFFFFFFF)}", f"lower_title={col(0xFF9FB3C8)}",
                    f"color_title={col(0xFF9FB3C8)}", f"upper_title={col(0xFF9FB3C8)}",
                    f"lower_box={col(0xFF5A6B7D)}", f"color_box={col(0xFF5A6B7D)}",
                    f"upper_box={col(0xFF5A6B7D)}"])
    box_dyn = ("value=${control:value},render_title=${control:title},"
               "render_text=${control:text},font_size=${control:fsize},"
               "title_size=${control:tsize},cfg=${control:cfg}")
    label = ",".join([f"font={FONT}", "alignment=4", f"lower_text={col(0xFFFFFFFF)}",
                      f"color_text={col(0xFFFFFFFF)}", f"upper_text={col(0xFFFFFFFF)}",
                      "lower_limit=0", "upper_limit=0"])
    x = [f'<application version="2.1" name="display">',
         f'  <dimension width="{width}" height="{height}" format="ARGB8888"/>',
         "  <layers>",
         "    <!-- The templates the display clones: a layer of their own that no screen shows. -->",
         f'    <layer name="templates" width="{width}" height="{height}">',
         '    <control name="Value" width="200" height="100">',
         '      <data key="value" value="0" format="4f1"/>',
         '      <render handler="fill" static-args="color=0xFF1C2733"/>',
         f'      <render handler="Basic Box" static-args="{box}" dynamic-args="{box_dyn}"/>',
         "    </control>",
         '    <control name="Label" width="200" height="40">',
         f'      <render handler="Label" static-args="{label}" '
         'dynamic-args="render_text=${control:text},font_size=${control:fsize},cfg=${control:cfg}"/>',
         "    </control>",
         '    <control name="Bar" width="400" height="60">',
         '      <render handler="fill" static-args="color=0xFF1C2733"/>',
         "      <!-- A dark fill, so that the grey title and the white value stay legible on it. -->",
         '      <render handler="fill" static-args="color=0xFF1E6B3A" '
         'dynamic-args="width=${control:barw}"/>',
         '      <render handler="rectangle" static-args="color=0xFF5A6B7D,linewidth=2"/>',
         "      " + text_ext("${control:title}", "18", 0xFF9FB3C8, "x=8,valign=2"),
         "      " + text_ext("${control:text}", "30", 0xFFFFFFFF, "halign=2,valign=2", FONT_BOLD),
         "    </control>",
         *gauge_template(),
         *bar_template(),
         *alarm_template("ClassicAlarm", "Classic Alarm", dispimages.CLASSIC_FRAMES),
         *alarm_template("ModernAlarm", "Modern Alarm", dispimages.MODERN_FRAMES),
         '    <control name="BootLogo" width="867" height="480">',
         '      <render handler="BootLogo"/>',
         "    </control>",
         '    <control name="tbg" width="867" height="480">',
         '      <render handler="tbg"/>',
         "    </control>",
         "    </layer>",
         "  </layers>",
         '  <data key="bg_color" value="0xFF000000" format="4u1"/>',
         '  <data key="menu_title" value="" format="1s0"/>']
    x += [f'  <data key="menu_{k}{i}" value="" format="1s0"/>'
          for i in range(1, 9) for k in ("text", "value")]
    x += ['  <data key="popup_title" value="" format="1s0"/>',
          '  <data key="popup_text" value="" format="1s0"/>',
          '  <data key="popup_buttons" value="" format="1s0"/>',
          '  <data key="popup_img" value="" format="1s0"/>',
          '  <data key="popup_title_size" value="22" format="4u1"/>',
          '  <data key="popup_text_size" value="18" format="4u1"/>',
          '  <data key="edit_title" value="" format="1s0"/>',
          '  <data key="edit_text" value="" format="1s0"/>',
          '  <data key="edit_bg" value="" format="1s0"/>',
          "  <layers>",
          f'    <layer name="page" width="{width}" height="{height}" clear="0xFF000000">',
          f'      <control name="background" x="0" y="0" width="{width}" height="{height}">',
          '        <render handler="fill" dynamic-args="color=${app:bg_color}"/>',
          "      </control>",
          "    </layer>",
          '    <layer name="menu" width="627" height="400" clear="0xFF101820">',
          '      <control name="menu_frame" x="0" y="0" width="627" height="400">',
          '        <render handler="fill" static-args="color=0xFF101820"/>',
          '        <render handler="rectangle" static-args="color=0xFF9FB3C8,linewidth=2"/>',
          "      </control>",
          '      <control name="menu_head" x="12" y="6" width="603" height="36">',
          "        " + text_ext("${app:menu_title}", "24", 0xFFFFFFFF, "valign=2", FONT_BOLD),
          "      </control>",
          '      <control name="menu_focus" x="8" y="48" width="611" height="40" hidden="1">',
          '        <render handler="fill" static-args="color=0xFF2F6FB0"/>',
          "      </control>"]
    for i in range(1, 9):
        y = 48 + (i - 1) * 42
        x += [f'      <control name="menu_line{i}" x="20" y="{y}" width="420" height="40">',
              "        " + text_ext(f"${{app:menu_text{i}}}", "22", 0xFFE0E8F0, "valign=2"),
              "      </control>",
              f'      <control name="menu_val{i}" x="440" y="{y}" width="167" height="40">',
              "        " + text_ext(f"${{app:menu_value{i}}}", "22", 0xFFFFD040,
                                    "halign=3,valign=2"),
              "      </control>"]
    x += ["    </layer>",
          '    <layer name="popup" width="667" height="380" clear="0xFF182430">',
          '      <control name="popup_frame" x="0" y="0" width="667" height="380">',
          '        <render handler="fill" static-args="color=0xFF182430"/>',
          '        <render handler="rectangle" static-args="color=0xFFFFD040,linewidth=3"/>',
          "      </control>",
          '      <control name="popup_image" x="16" y="10" width="635" height="310" hidden="1">',
          '        <render handler="image" static-args="scale=1,aspect=1" '
          'dynamic-args="name=${app:popup_img}"/>',
          "      </control>",
          '      <control name="popup_head" x="16" y="10" width="635" height="90">',
          "        " + text_ext("${app:popup_title}", "${app:popup_title_size}", 0xFFFFFFFF,
                                "wrap=1", FONT_BOLD),
          "      </control>",
          '      <control name="popup_body" x="16" y="100" width="635" height="220">',
          "        " + text_ext("${app:popup_text}", "${app:popup_text_size}", 0xFFE0E8F0,
                                "wrap=1"),
          "      </control>",
          '      <control name="popup_choices" x="16" y="326" width="635" height="44">',
          "        " + text_ext("${app:popup_buttons}", "24", 0xFFFFD040, "halign=2,valign=2",
                                FONT_BOLD),
          "      </control>",
          "    </layer>",
          '    <layer name="editnum" width="467" height="160" clear="0xFF182430">',
          '      <control name="edit_frame" x="0" y="0" width="467" height="160">',
          '        <render handler="fill" static-args="color=0xFF182430"/>',
          '        <render handler="rectangle" static-args="color=0xFF9FB3C8,linewidth=2"/>',
          "      </control>",
          '      <control name="edit_head" x="20" y="10" width="427" height="40">',
          "        " + text_ext("${app:edit_title}", "22", 0xFFFFFFFF, "valign=2", FONT_BOLD),
          "      </control>",
          '      <control name="edit_zeros" x="20" y="60" width="427" height="60">',
          "        " + text_ext("${app:edit_bg}", "40", 0xFF5A6B7D, "valign=2", FONT_MONO),
          "      </control>",
          '      <control name="edit_number" x="20" y="60" width="427" height="60">',
          "        " + text_ext("${app:edit_text}", "40", 0xFFFFFFFF, "valign=2", FONT_MONO),
          "      </control>",
          '      <control name="edit_cursor" x="20" y="124" width="24" height="4" hidden="1">',
          '        <render handler="fill" static-args="color=0xFFFFD040"/>',
          "      </control>",
          "      <!-- The frame of a digit being changed (up and down change it, not the cursor). -->",
          '      <control name="edit_change" x="18" y="58" width="28" height="72" hidden="1">',
          '        <render handler="rectangle" static-args="color=0xFFFFD040,linewidth=2"/>',
          "      </control>",
          "    </layer>",
          "  </layers>",
          "  <screens>",
          '    <screen name="main" default="1">',
          '      <instance layer="page"/>',
          f'      <instance layer="menu" x="{(width - 627) // 2}" y="{(height - 400) // 2}" hidden="1"/>',
          f'      <instance layer="popup" x="{(width - 667) // 2}" y="{(height - 380) // 2}" hidden="1"/>',
          f'      <instance layer="editnum" x="{(width - 467) // 2}" y="{(height - 160) // 2}" hidden="1"/>',
          "    </screen>",
          "  </screens>",
          '  <action type="hma.lua" input_event="hme.init" data="script=app_init"/>']
    x += [f'  <action type="hma.lua" input_event="{e}" data="script={e}"/>' for e in EVENTS]
    x.append("</application>")
    # One "layers" block, the variables ahead of it.
    data = [line for line in x if line.startswith("  <data ")]
    rest = [line for line in x if not line.startswith("  <data ")]
    first = rest.index("  </layers>")
    rest = rest[:first] + rest[first + 2:]
    at = rest.index("  <layers>")
    return "\n".join(rest[:at] + data + rest[at:]) + "\n"


# The display's events that the script answers, each by the function of its name.
EVENTS = ("cfg_finished", "glob_setvar", "scrn_show", "paint_off", "paint_on", "ctrl_create",
          "ctrl_setpos", "ctrl_setvar", "ctrl_value", "ctrl_visible", "ctrl_timeout",
          "ctrl_zindex", "vtab_create", "vtab_set", "menu_create", "menu_insert", "menu_vtab",
          "menu_show", "menu_hide", "menu_key", "menu_value", "menu_text", "menu_popup",
          "menu_editnum", "alarm_show", "alarm_hide", "alarm_timeout")


def images():
    """The widgets' image files the engine application loads from its folder: every alarm
    frame colour with the icons the alarms name, the bar's blocks, the gauge's needle."""
    out = dispimages.alarm_images(icons)
    out.update(dispimages.bar_images())
    out.update(dispimages.gauge_images())
    return out


def script():
    with open(SCRIPT, encoding="utf-8") as f:
        return f.read()


# The texts of the packed file's text block, by offset (the block starts with an empty text).
TEXTS = {FONT: 1, FONT_BOLD: 1 + len(FONT) + 1}


def text_ref(text):
    """The offset of a text in the text block, added at its end when new."""
    if text not in TEXTS:
        TEXTS[text] = max(TEXTS.values()) + len(max(TEXTS, key=TEXTS.get)) + 1
    return TEXTS[text]


def area_fields(name, at):
    """The three colour-area members of a chunk (lower, normal, upper) from offset at."""
    return [(f"{a}_{name}", at + 4 * i, "s32") for i, a in enumerate(("lower", "color", "upper"))]


def threshold_fields(flags, values):
    """The threshold members of a chunk: the two limit flags from offset flags, the two
    threshold values and their hystereses from offset values."""
    return ([("lower_limit", flags, "u8"), ("upper_limit", flags + 1, "u8")]
            + [(n, values + 4 * i, "f32")
               for i, n in enumerate(("lower_value", "upper_value", "lower_hyst", "upper_hyst"))])


# The configuration chunk of each widget the packed file configures: its size and the members
# it carries, each by the name of its attribute, its offset and how the widget reads it ("text":
# the offset of a text in the text block). The widgets read the same layouts from their own
# tables (display/widgets/*.cpp); tests/display/widget_descriptions_test.cpp holds the two
# against each other.
ALARM_LAYOUT = (64, [("font", 4, "text"), ("font_size", 8, "s16"), ("text_alignment", 10, "u8"),
                     ("reset_mode", 11, "u8"), *area_fields("text", 12), *area_fields("box", 24),
                     ("icon_idx", 36, "s16"), ("icon_color", 40, "s16"),
                     *threshold_fields(44, 48)])
CHUNK_LAYOUTS = {
    "Basic Box": (80, [("font", 4, "text"), ("alignment", 8, "u8"), *area_fields("text", 12),
                       *area_fields("title", 24), *area_fields("box", 36),
                       *area_fields("bg", 48), ("title_size", 60, "u8"),
                       *threshold_fields(61, 64)]),
    "Label": (48, [("font", 4, "text"), ("font_size", 8, "s16"), ("alignment", 10, "u8"),
                   *area_fields("text", 12), *threshold_fields(24, 28),
                   ("orientation", 44, "s32")]),
    "Modern Gauge Large": (96, [("text", 4, "text"), ("font", 8, "text"), ("ticks", 12, "text"),
                                ("font_size", 16, "u8"), ("alignment", 17, "u8"),
                                ("decimals", 18, "u8"), ("tick_mode", 19, "u8"),
                                ("subsections", 20, "u8"), *area_fields("gauge", 24),
                                *area_fields("text", 36), *area_fields("tick", 48),
                                *threshold_fields(60, 64), ("angle_start", 80, "angle"),
                                ("angle_span", 84, "f32"), ("value_min", 88, "f32"),
                                ("value_max", 92, "f32")]),
    "Common Horizontal Bar": (84, [("font", 4, "text"), ("ticks", 8, "text"),
                                   ("is_modern", 12, "u8"), ("subsections", 13, "u8"),
                                   ("style", 14, "u8"), ("orientation", 15, "u8"),
                                   ("title_alignment", 16, "u8"), *area_fields("bar", 20),
                                   *area_fields("tick", 32), *area_fields("title", 44),
                                   *threshold_fields(56, 60), ("value_min", 76, "f32"),
                                   ("value_max", 80, "f32")]),
    "Classic Alarm": ALARM_LAYOUT,
    "Modern Alarm": ALARM_LAYOUT,
}
CHUNK_FORMATS = {"text": "<I", "s32": "<I", "s16": "<h", "u8": "<B", "f32": "<f", "angle": "<f"}


def pack_chunk(widget, values):
    """The chunk of a widget with these members (by attribute name); the others are zero."""
    size, fields = CHUNK_LAYOUTS[widget]
    where = {name: (at, kind) for name, at, kind in fields}
    c = bytearray(size)
    for name, value in values.items():
        at, kind = where[name]
        struct.pack_into(CHUNK_FORMATS[kind], c, at, value)
    return bytes(c)


def areas_of(name, values):
    """The three colour-area members of a chunk (lower, normal, upper) with these values."""
    return dict(zip((f"{a}_{name}" for a in ("lower", "color", "upper")), values))


def thresholds_of(opts):
    """The limit flags and threshold values of a chunk for a control's lower= and upper=."""
    (limits, values) = thresholds(opts)
    return {"lower_limit": limits[0], "upper_limit": limits[1], "lower_value": values[0],
            "upper_value": values[1]}


def box_chunk(w, h, opts):
    """A "Basic Box" chunk as the template's own arguments give it."""
    return pack_chunk("Basic Box", {
        "font": TEXTS[FONT_BOLD], "alignment": 2, **areas_of("text", [0xFFFFFFFF] * 3),
        **areas_of("title", [0xFF9FB3C8] * 3), **areas_of("box", [0xFF5A6B7D] * 3),
        **areas_of("bg", [0] * 3),
        "title_size": max(14, h // 9)})  # the title size the script gives the control


def label_chunk(w, h, opts):
    """A "Label" chunk as the template's own arguments give it."""
    return pack_chunk("Label", {"font": TEXTS[FONT], "font_size": max(12, h * 2 // 3),
                                "alignment": 4, **areas_of("text", [0xFFFFFFFF] * 3)})


def thresholds(opts):
    """The limit flags and values of a control's lower= and upper= settings."""
    return ([1 if k in opts else 0 for k in ("lower", "upper")],
            [float(opts.get(k, 0)) for k in ("lower", "upper")])


def gauge_chunk(w, h, opts):
    """A "Modern Gauge Large" chunk: the template's look with the control's scale, thresholds
    and text (the value with the unit, in the size the script gives it)."""
    g = GAUGE_STYLE
    unit = opts.get("unit", "").replace("_", " ")
    lo, hi = scale_range(opts)
    return pack_chunk("Modern Gauge Large", {
        "text": text_ref("<channel value>" + (" " + unit if unit else "")),
        "font": TEXTS[FONT_BOLD], "ticks": text_ref(opts["ticks"]),
        "font_size": max(12, min(w, h) // 10), "alignment": g["alignment"],
        "decimals": int(opts.get("decimals", 0)), "tick_mode": g["tick_mode"],
        "subsections": g["subsections"], **areas_of("gauge", g["gauge"]),
        **areas_of("text", g["text"]), **areas_of("tick", g["tick"]), **thresholds_of(opts),
        "angle_start": g["angle_start"], "angle_span": g["angle_span"], "value_min": lo,
        "value_max": hi})


def bar_chunk(w, h, opts):
    """A "Common Horizontal Bar" chunk: the template's look with the control's scale and
    thresholds."""
    b = BAR_STYLE
    lo, hi = scale_range(opts)
    return pack_chunk("Common Horizontal Bar", {
        "font": TEXTS[FONT], "ticks": text_ref(opts["ticks"]), "subsections": b["subsections"],
        "style": b["style"], "title_alignment": b["title_alignment"],
        **areas_of("bar", b["bar"]), **areas_of("tick", b["tick"]),
        **areas_of("title", b["title"]), **thresholds_of(opts), "value_min": lo,
        "value_max": hi})


# The alarm templates' frame colour names by number, and the frame a new alarm takes (red).
ALARM_FRAMES = {"ClassicAlarm": (dispimages.CLASSIC_FRAMES, 3),
                "ModernAlarm": (dispimages.MODERN_FRAMES, 2)}
# The widget of each alarm template.
ALARM_WIDGETS = {"ClassicAlarm": "Classic Alarm", "ModernAlarm": "Modern Alarm"}


def alarm_chunk(template, opts):
    """An alarm widget's chunk: the template's font, the alarm's frame colours with the text
    colour that reads on each, its icon, reset symbol and thresholds."""
    frames, red = ALARM_FRAMES[template]
    boxes = [int(opts.get(k, red)) for k in ("lower_box", "color_box", "upper_box")]
    texts = [dispimages.text_colour(frames[n - 1]) if 1 <= n <= len(frames)
             else dispimages.LIGHT_TEXT for n in boxes]
    return pack_chunk(ALARM_WIDGETS[template], {
        "font": TEXTS[FONT_BOLD], "font_size": 22, "text_alignment": 4,
        "reset_mode": int(opts.get("reset", 1)), **areas_of("text", texts),
        **areas_of("box", boxes), "icon_idx": int(opts.get("icon_idx", 0)),
        "icon_color": int(opts.get("icon_color", 1)), **thresholds_of(opts)})


CHUNKS = {"Value": box_chunk, "Label": label_chunk, "Gauge": gauge_chunk, "HBar": bar_chunk}


def packed(chunks):
    """The packed configuration "display.bin": length, chunk count, text length, the chunk
    offsets, the chunks, the text block and the byte sum of everything before it."""
    texts = b"\0" + b"".join(t.encode() + b"\0" for t in sorted(TEXTS, key=TEXTS.get))
    head = 12 + 4 * len(chunks)
    offsets, at = [], head
    for c in chunks:
        offsets.append(at)
        at += len(c)
    total = at + len(texts) + 4
    body = struct.pack(f"<3I{len(chunks)}I", total, len(chunks), len(texts), *offsets)
    body += b"".join(chunks) + texts
    return body + struct.pack("<I", sum(body) & 0xFFFFFFFF)


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    write_whole(path, data)


def tar_of(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in members:
            blob = data.encode() if isinstance(data, str) else data
            info = tarfile.TarInfo(name)
            info.size = len(blob)
            info.mode = 0o644
            info.mtime = 0
            tar.addfile(info, io.BytesIO(blob))
    return out.getvalue()


def outputs(argv):
    """Every file the command writes, with its content: all are made before any is written."""
    try:
        return make_outputs(argv)
    except (ValueError, IndexError, KeyError, struct.error) as e:
        # a word missing or not a number where the line's keyword needs one
        fail(LINE, f"cannot read this line ({type(e).__name__}: {e})")


def make_outputs(argv):
    global SOURCE
    if len(argv) == 4 and argv[1] == "--packed":
        SOURCE = argv[2]
        with open(argv[2], encoding="utf-8") as f:
            chunks = []
            xml, _, _ = build(f.read(), chunks)
        return [(os.path.join(argv[3], "display.xml"), xml),
                (os.path.join(argv[3], "display.bin"), packed(chunks))]
    if len(argv) not in (3, 4):
        return None
    SOURCE = argv[1]
    with open(argv[1], encoding="utf-8") as f:
        xml, width, height = build(f.read())
    hmapp, lua = model(width, height), script()
    pictures = sorted(images().items())
    files = [(argv[2], tar_of([("display/display.xml", xml), ("display/display.hmapp", hmapp),
                               ("display/scripts/display.lua", lua)]
                              + [("display/" + name, blob) for name, blob in pictures]))]
    if len(argv) == 4:
        files.append((os.path.join(argv[3], "optim.hmapp"), hmapp))
        files += [(os.path.join(argv[3], name), blob) for name, blob in pictures]
        scripts = os.path.join(argv[3], "scripts")
        if os.path.realpath(os.path.dirname(SCRIPT)) != os.path.realpath(scripts):
            files.append((os.path.join(scripts, "display.lua"), lua))
    return files


def main():
    if help_asked(sys.argv, __doc__):
        return 0
    files = outputs(sys.argv)
    if files is None:
        sys.stderr.write(__doc__)
        return 2
    for path, data in files:
        write(path, data)
    return 0


if __name__ == "__main__":
    sys.exit(run("dispcfg", main))
