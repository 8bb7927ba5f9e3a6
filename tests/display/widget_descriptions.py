#!/usr/bin/env python3
"""What the widget description test reads from the configuration tool and the display's script.

  widget_descriptions.py archive WORKDIR   the committed archive and "/romfs" files against what
                                           tools/dispcfg.py makes today (members compared by
                                           content); exits 1 naming each difference
  widget_descriptions.py templates         the template lists of the tool, its model and the
                                           script; exits 1 naming each difference
  widget_descriptions.py forms             for each template with a packed chunk: its widget,
                                           the arguments of its archive form (the template's
                                           own, the script's font sizes, the control's settings)
                                           and the chunk and text block of its packed form
  widget_descriptions.py layouts           the chunk layouts the tool packs by: per widget its
                                           size, then each member's attribute name, offset and
                                           kind

The script's font sizes and template tables are read by running display.lua in Lua 5.1 with a
stand-in for the engine module.
"""
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import xml.etree.ElementTree as ET

SRC = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tools"))
import dispcfg  # noqa: E402

DESCRIPTION = os.path.join(SRC, "config", "display", "dashboard.txt")
ARCHIVE = os.path.join(SRC, "config", "default", "cfg", "display.tar")
ROMFS = os.path.join(SRC, "config", "default", "romfs", "display")

# Runs the script with a stand-in engine module, then ARG1 names what to print: "sizes TEMPLATE W
# H" (the values the script sets for a control of that size) or "tables" (the keys of its
# template tables). The script's tables and functions are locals: they are found as upvalues of
# its global functions (or of the local functions those reach).
LUA = r"""
local set = {}
hme = setmetatable({set_value = function(...)
  local a = {...}
  for i = 1, #a, 2 do set[a[i]] = a[i + 1] end
end}, {__index = function() return function() end end})
dofile(arg[1])
local seen = {}
local function search(f, name)
  if seen[f] then return nil end
  seen[f] = true
  local i = 1
  while true do
    local n, v = debug.getupvalue(f, i)
    if not n then return nil end
    if n == name then return v end
    if type(v) == "function" then
      local found = search(v, name)
      if found ~= nil then return found end
    end
    i = i + 1
  end
end
local function find(name)
  seen = {}
  for _, f in pairs(_G) do
    if type(f) == "function" then
      local found = search(f, name)
      if found ~= nil then return found end
    end
  end
  error("display.lua has no local " .. name)
end
if arg[2] == "sizes" then
  find("sizes")("c", {templ = arg[3], w = tonumber(arg[4]), h = tonumber(arg[5])})
  for k, v in pairs(set) do print(k:match("([^.]+)$"), v) end
else
  for _, t in ipairs({"TEMPLATES", "ALARM_TEMPLATES"}) do
    for k in pairs(find(t)) do print(t, k) end
  end
end
"""


def lua(*args):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(LUA)
    try:
        out = subprocess.run(["lua5.1", f.name, dispcfg.SCRIPT, *args], capture_output=True,
                             text=True, check=False)
    finally:
        os.unlink(f.name)
    if out.returncode != 0:
        sys.exit("display.lua: " + out.stderr.strip())
    return [line.split("\t") for line in out.stdout.splitlines()]


def members(blob):
    with tarfile.open(fileobj=io.BytesIO(blob)) as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}


def archive(workdir):
    """Differences between the committed files and the tool's output, one line each."""
    made = dict(dispcfg.outputs(["dispcfg", DESCRIPTION, os.path.join(workdir, "display.tar"),
                                 ROMFS]))
    out = []
    with open(ARCHIVE, "rb") as f:
        committed = f.read()
    fresh = made.pop(os.path.join(workdir, "display.tar"))
    old, new = members(committed), members(fresh)
    for name in sorted(set(old) | set(new)):
        if name not in new:
            out.append(f"display.tar: {name} is no longer made")
        elif name not in old:
            out.append(f"display.tar: {name} is missing")
        elif old[name] != new[name]:
            out.append(f"display.tar: {name} differs")
    if not out and committed != fresh:
        out.append("display.tar: same members, other tar metadata")  # the tool fixes it
    for path, data in sorted(made.items()):
        blob = data.encode() if isinstance(data, str) else data
        rel = os.path.relpath(path, ROMFS)
        try:
            with open(path, "rb") as f:
                same = f.read() == blob
        except FileNotFoundError:
            out.append(f"romfs/display/{rel} is missing")
            continue
        if not same:
            out.append(f"romfs/display/{rel} differs")
    return out


def model_templates():
    """The templates layer of the tool's engine application: control name -> its element."""
    root = ET.fromstring(dispcfg.model(867, 480))
    layer = next(l for l in root.iter("layer") if l.get("name") == "templates")
    return {c.get("name"): c for c in layer.findall("control")}


def templates():
    out = []
    tool = set(dispcfg.TEMPLATES) | set(dispcfg.ALARM_TEMPLATES)
    tables = lua("tables")
    script = {k for t, k in tables if t == "TEMPLATES"}
    alarms = {k for t, k in tables if t == "ALARM_TEMPLATES"}
    for what, names in (("the script's TEMPLATES", script), ("the script's ALARM_TEMPLATES",
                                                              alarms),
                        ("the model's templates layer", set(model_templates()))):
        want = (set(dispcfg.ALARM_TEMPLATES) if what.endswith("ALARM_TEMPLATES") else
                set(dispcfg.TEMPLATES) if what.endswith("TEMPLATES") else tool)
        for name in sorted(want - names):
            out.append(f"{what} lack {name}")
        for name in sorted(names - want):
            out.append(f"{what} have {name}, which the tool does not know")
    for name in sorted(set(dispcfg.CHUNKS) - set(dispcfg.TEMPLATES)):
        out.append(f"the tool packs {name}, which is no template")
    return out


def args_text(text):
    return [a.split("=", 1) for a in text.split(",") if a] if text else []


# A control of each template with a packed chunk: its size and settings, and the variables the
# archive form's script gives the clone for those settings.
def control_vars(opts):
    (limits, values), (lo, hi) = dispcfg.thresholds(opts), dispcfg.scale_range(opts)
    v = {"lower_limit": limits[0], "upper_limit": limits[1], "lower_value": values[0],
         "upper_value": values[1], "value_min": lo, "value_max": hi,
         "ticks": opts.get("ticks", ""), "decimals": opts.get("decimals", 0)}
    unit = opts.get("unit", "").replace("_", " ")
    v["gtext"] = "<channel value>" + (" " + unit if unit else "")
    for k in ("lower_box", "color_box", "upper_box", "reset", "icon_idx", "icon_color"):
        if k in opts:
            v[k] = opts[k]
    return v


SCALE = {"ticks": dispcfg.scale_ticks(0, 6), "min": "0", "max": "6", "lower": "1.5",
         "upper": "4.5", "decimals": "1", "unit": "bar"}
ALARM = {"lower_box": "1", "color_box": "4", "upper_box": "3", "reset": "1", "icon_idx": "5",
         "icon_color": "2", "upper": "4.2"}
CONTROLS = (("Value", 200, 180, {}), ("Label", 200, 40, {}), ("Gauge", 300, 260, SCALE),
            ("HBar", 400, 60, SCALE), ("ClassicAlarm", 407, 60, ALARM),
            ("ModernAlarm", 407, 60, ALARM))


def forms():
    out = []
    layer = model_templates()
    chunks = []
    for name, w, h, opts in CONTROLS:
        control = layer[name]
        widget = [r for r in control.findall("render")
                  if r.get("handler") not in ("fill", "rectangle", "text")][0]
        out.append(f"template\t{name}\t{widget.get('handler')}")
        for k, v in args_text(widget.get("static-args")):
            out.append(f"arg\t{k}\t{v}")
        have = {k: v for k, v in lua("sizes", name, str(w), str(h))}
        have.update(control_vars(opts))
        # the clone's own variables as the template declares them, the script's values over them
        declared = {d.get("key"): d.get("value") for d in control.findall("data")}
        if name in dispcfg.ALARM_FRAMES:
            frames, red = dispcfg.ALARM_FRAMES[name]
            boxes = [int(opts.get(k, red)) for k in ("lower_box", "color_box", "upper_box")]
            for k, n in zip(("lower_text", "color_text", "upper_text"), boxes):
                have[k] = (dispcfg.dispimages.text_colour(frames[n - 1]) if 1 <= n <= len(frames)
                           else dispcfg.dispimages.LIGHT_TEXT)
        for k, v in args_text(widget.get("dynamic-args")):
            var = v[len("${control:"):-1] if v.startswith("${control:") else None
            if var is None or var in ("value", "cfg", "text", "title"):
                continue  # live values, and the chunk number itself
            if var in have:
                value = have[var]
            elif var in declared:
                value = declared[var]
            else:
                continue
            if isinstance(value, int) and value >= 1 << 31:
                value -= 1 << 32
            out.append(f"arg\t{k}\t{value}")
        chunk = (dispcfg.alarm_chunk(name, opts) if name in dispcfg.ALARM_FRAMES
                 else dispcfg.CHUNKS[name](w, h, opts))
        chunks.append(chunk)
        out.append(f"chunk\t{chunk.hex()}")
    texts = b"\0" + b"".join(t.encode() + b"\0"
                             for t in sorted(dispcfg.TEXTS, key=dispcfg.TEXTS.get))
    out.append(f"texts\t{texts.hex()}")
    return out


def layouts():
    out = []
    for widget, (size, fields) in dispcfg.CHUNK_LAYOUTS.items():
        out.append(f"layout\t{widget}\t{size}")
        out += [f"field\t{name}\t{at}\t{kind}" for name, at, kind in fields]
    return out


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "archive":
        lines, fail = archive(sys.argv[2]), True
    elif len(sys.argv) == 2 and sys.argv[1] == "templates":
        lines, fail = templates(), True
    elif len(sys.argv) == 2 and sys.argv[1] == "forms":
        lines, fail = forms(), False
    elif len(sys.argv) == 2 and sys.argv[1] == "layouts":
        lines, fail = layouts(), False
    else:
        sys.stderr.write(__doc__)
        return 2
    print("\n".join(lines))
    return 1 if fail and lines else 0


if __name__ == "__main__":
    sys.exit(main())
