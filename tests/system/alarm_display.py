#!/usr/bin/env python3
"""Makes the display configuration of the alarm system test: "display.tar" with a page that
shows display_alarm_active, two alarm areas of two alarms each (conditions on the analog input
channels ana01..ana03 of the signal page, set with tools/board; one input whose owner never
sends, so that it times out), the reset input ana04, and the image files of the alarm widgets
(frames, icons, reset symbol) under display/images/, with the engine application and its
script as tools/dispcfg.py makes them.

usage: alarm_display.py OUT.tar
"""
import io
import math
import os
import struct
import sys
import tarfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import dispcfg  # noqa: E402  (channel tags from the calibration layout)


def png(w, h, pixel):
    """A PNG of w x h, pixel(x, y) giving 0xAARRGGBB."""
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            p = pixel(x, y)
            rows += bytes(((p >> 16) & 255, (p >> 8) & 255, p & 255, (p >> 24) & 255))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))


def frame(fill, rim, left, right):
    """A 24 x 24 nine-patch (guide border included): rim and fill, rounded where asked."""
    def pixel(x, y):
        if y == 0:
            return 0xFF000000 if 8 <= x < 16 else 0
        if x == 0:
            return 0xFF000000 if 8 <= y < 16 else 0
        if x == 23 or y == 23:
            return 0
        ix, iy = x - 1, y - 1
        d = 0.0
        cy = 7 if iy < 7 else 14
        if left and ix < 7 and (iy < 7 or iy > 14):
            d = math.hypot(ix - 7, iy - cy)
        if right and ix > 14 and (iy < 7 or iy > 14):
            d = math.hypot(ix - 14, iy - cy)
        if d > 7.5:
            return 0
        edge = (left and ix < 2) or (right and ix > 19) or iy < 2 or iy > 19 or d > 5.5
        return rim if edge else fill
    return png(24, 24, pixel)


def icon(w, h, colour):
    """An icon: a filled ellipse with a dark bar across."""
    def pixel(x, y):
        dx = (x + 0.5 - w / 2) / (w / 2)
        dy = (y + 0.5 - h / 2) / (h / 2)
        if dx * dx + dy * dy > 1:
            return 0
        return 0xFF202020 if abs(dy) < 0.18 else colour
    return png(w, h, pixel)


def reset_symbol():
    def pixel(x, y):
        dx, dy = x - 9.5, y - 9.5
        r = math.hypot(dx, dy)
        ring = 5.5 < r < 8.5 and not (dx > 0 and dy < 0 and dx > -dy)
        head = 1 <= y <= 7 and 11 <= x <= 17 and x - 11 >= y - 1
        return 0xFFFFFFFF if ring or head else 0
    return png(20, 20, pixel)


# Frame colours: (fill, rim) per colour name of the widgets' tables.
COLOURS = {"red": (0xFF901010, 0xFFFF3030), "yellow": (0xFFB09000, 0xFFFFE040),
           "grey": (0xFF505058, 0xFFA0A0A8), "blue": (0xFF103080, 0xFF4090FF)}
ICONS = {"oil_yellow": (75, 32, 0xFFFFD020), "water_temp_red": (75, 68, 0xFFFF4040),
         "fuelstation_yellow": (68, 68, 0xFFFFD020), "speedo_white": (61, 61, 0xFFFFFFFF)}


def images():
    out = {}
    for name, (fill, rim) in COLOURS.items():
        out[f"images/ClassicBox/{name}_box.9.png"] = frame(fill, rim, True, True)
        out[f"images/ModernAlarm/{name}_box1.9.png"] = frame(fill, rim, True, False)
        out[f"images/ModernAlarm/{name}_box2.9.png"] = frame(fill & 0xFFE0E0E0, rim, False, False)
        out[f"images/ModernAlarm/{name}_box3.9.png"] = frame(fill, rim, False, True)
    for name, (w, h, colour) in ICONS.items():
        out[f"images/Icons/{name}.png"] = icon(w, h, colour)
    out["images/ModernAlarm/white_reset.png"] = reset_symbol()
    return out


def xml():
    cal = dispcfg.layout()

    def tag(kind, name, pid=1):
        return dispcfg.channel_tag(kind, name, pid, cal, 0)

    def var(name, typ, value):
        return f'<Var name="{name}" type="{typ}" value="{value}"/>'

    def alarm(idx, name, templ, condition, settings, pid=1):
        lines = [f'      <Control idx="{idx}" name="{name}" template="{templ}">',
                 "        " + tag("AlarmInput", condition, pid)]
        lines += ["        " + var(*s) for s in settings]
        return lines + ["      </Control>"]

    body = ['<?xml version="1.0" encoding="UTF-8"?>',
            '<Display x_res="867" y_res="480" version="1">',
            "  " + tag("ResetInput", "ana04"),
            '  <PageSet name="Default">',
            '    <Page idx="1" bg_color="0B1320">',
            '      <Control idx="1" name="title" template="Label" x="20" y="8" w="600" h="36">',
            '        ' + var("text", "STRING", "Alarms"),
            "      </Control>",
            # The mask of the areas that show an alarm, read like any channel.
            '      <Control idx="2" name="mask" template="Value" x="20" y="80" w="260" h="120">',
            "        " + tag("ChInput", "display_alarm_active"),
            '        ' + var("label", "STRING", "display_alarm_active"),
            "      </Control>",
            "    </Page>",
            '    <Alarms num="2">',
            '    <AlarmArea idx="0">']
    body += alarm(1, "alarm_oil", "ClassicAlarm", "ana01",
                  [("blink_mode", "UINT8", 0), ("text", "STRING", "Oil pressure"),
                   ("icon_idx", "UINT8", 9), ("icon_color", "UINT8", 3),
                   ("color_box", "UINT8", 4)])
    body += alarm(2, "alarm_water", "ClassicAlarm", "ana02",
                  [("blink_mode", "UINT8", 0), ("text", "STRING", "Water temperature"),
                   ("icon_idx", "UINT8", 8), ("icon_color", "UINT8", 2),
                   ("color_box", "UINT8", 3)])
    body += ["    </AlarmArea>", '    <AlarmArea idx="1">']
    body += alarm(1, "alarm_fuel", "ModernAlarm", "ana03",
                  [("blink_mode", "UINT8", 1), ("text", "STRING", "Low fuel"),
                   ("icon_idx", "UINT8", 13), ("icon_color", "UINT8", 3),
                   ("color_box", "UINT8", 3)])
    # The owner PID 9 never sends: the input times out after 31 display cycles.
    body += alarm(2, "alarm_sensor", "ModernAlarm", "simu8_5",
                  [("blink_mode", "UINT8", 0), ("reset_mode", "UINT8", 0),
                   ("text", "STRING", "Speed sensor"), ("icon_idx", "UINT8", 19),
                   ("icon_color", "UINT8", 1), ("color_box", "UINT8", 6), ("reset", "UINT8", 0)],
                  pid=9)
    body += ["    </AlarmArea>", "    </Alarms>", "  </PageSet>", "</Display>"]
    return "\n".join(body) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    # The engine application and its script as the configuration tool makes them.
    files = {"display/display.xml": xml().encode(),
             "display/display.hmapp": dispcfg.model(867, 480).encode(),
             "display/scripts/display.lua": dispcfg.script().encode()}
    files.update({"display/" + k: v for k, v in images().items()})
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, blob in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(blob)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(blob))
    with open(sys.argv[1], "wb") as f:
        f.write(out.getvalue())


if __name__ == "__main__":
    main()
