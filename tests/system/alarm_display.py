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
import os
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import dispcfg  # noqa: E402  (channel tags from the calibration layout)
import dispimages  # noqa: E402  (the widgets' image files)


ICONS = {"oil_yellow": (75, 32, 0xFFFFD020), "water_temp_red": (75, 68, 0xFFFF4040),
         "fuelstation_yellow": (68, 68, 0xFFFFD020), "speedo_white": (61, 61, 0xFFFFFFFF)}


def images():
    return dispimages.alarm_images(ICONS)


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
