"""The image files that the display's widgets load from the folder of its engine application:
the nine-patch frames of the alarm widgets in every frame colour, the reset symbol and the symbol
icons an alarm names, the bar widget's blocks and strips in every bar colour and the modern
gauge's needle. Python 3 standard library only; the PNGs hold straight (not premultiplied)
alpha, as PNG files do.

Frame colours come with the text colour that reads best on them (white or near-black, whichever
has the higher contrast ratio): the alarm templates take it for the text of each frame colour.
"""
import math
import struct
import zlib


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
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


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


# Frame colours by name: fill and rim.
FRAMES = {"white1": (0xFFE8E8E8, 0xFFFFFFFF), "white2": (0xFFC8CCD0, 0xFFFFFFFF),
          "white": (0xFFE8E8E8, 0xFFFFFFFF), "red": (0xFF901010, 0xFFFF3030),
          "yellow": (0xFFB09000, 0xFFFFE040), "orange": (0xFFC05800, 0xFFFF9030),
          "green": (0xFF1E7A2E, 0xFF50E060), "blue": (0xFF103080, 0xFF4090FF),
          "violet": (0xFF602080, 0xFFB060E0), "grey": (0xFF505058, 0xFFA0A0A8),
          "black1": (0xFF101010, 0xFF606060), "black2": (0xFF202020, 0xFF808080)}
# The frame colour numbers of the two alarm widgets (from 1).
CLASSIC_FRAMES = ("white1", "white2", "red", "yellow", "orange", "green", "blue", "violet",
                  "grey", "black1", "black2")
MODERN_FRAMES = ("white", "red", "yellow", "orange", "green", "blue", "violet", "grey")

LIGHT_TEXT, DARK_TEXT = 0xFFFFFFFF, 0xFF101010


def luminance(argb):
    """Relative luminance of an sRGB colour."""
    def lin(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (argb >> 16) & 255, (argb >> 8) & 255, argb & 255
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def middle_fill(fill):
    """The fill of the middle part of "Modern Alarm", a little darker than its caps."""
    return fill & 0xFFE0E0E0


def text_colour(name):
    """The text colour for a frame colour: the better of white and near-black on both fills."""
    fill = FRAMES[name][0]
    return max((LIGHT_TEXT, DARK_TEXT),
               key=lambda t: min(contrast(t, fill), contrast(t, middle_fill(fill))))


def alarm_images(icons):
    """The alarm widgets' files: frames of every colour, the reset symbol and the icons named
    in icons ({"name_colour": (w, h, argb)})."""
    out = {}
    for name in CLASSIC_FRAMES:
        fill, rim = FRAMES[name]
        out[f"images/ClassicBox/{name}_box.9.png"] = frame(fill, rim, True, True)
    for name in MODERN_FRAMES:
        fill, rim = FRAMES[name]
        out[f"images/ModernAlarm/{name}_box1.9.png"] = frame(fill, rim, True, False)
        out[f"images/ModernAlarm/{name}_box2.9.png"] = frame(middle_fill(fill), rim, False, False)
        out[f"images/ModernAlarm/{name}_box3.9.png"] = frame(fill, rim, False, True)
    for name, (w, h, colour) in icons.items():
        out[f"images/Icons/{name}.png"] = icon(w, h, colour)
    out["images/ModernAlarm/white_reset.png"] = reset_symbol()
    return out


def nine_patch(w, h, colour, rim):
    """A nine-patch of w x h (guide border included): a 2-pixel rim round a fill, the middle
    rows and columns stretching."""
    def pixel(x, y):
        if y == 0:
            return 0xFF000000 if 4 <= x < w - 4 else 0
        if x == 0:
            return 0xFF000000 if 4 <= y < h - 4 else 0
        if x == w - 1 or y == h - 1:
            return 0
        return rim if x < 3 or y < 3 or x > w - 4 or y > h - 4 else colour
    return png(w, h, pixel)


# The bar widget's colour numbers (from 1) and the colour of their blocks.
BAR_COLOURS = (("white", 0xFFE0E0E0), ("red", 0xFFE02020), ("yellow", 0xFFE0C000),
               ("orange", 0xFFF07010), ("green", 0xFF30D030), ("blue", 0xFF2090F0),
               ("violet", 0xFFB03090))


def bar_images():
    """Blocks (lit and last lit) and filled strips of every bar colour, for horizontal and
    vertical bars: horizontal cells are narrow and long across, the vertical ones wide and
    short (each also gives the other orientation its filled strip)."""
    out = {}
    for name, colour in BAR_COLOURS:
        dim = colour & 0xFF7F7F7F
        for suffix, wide, rim in (("_fill.9.png", False, dim), ("_mark.9.png", False, 0xFFFFFFFF),
                                  ("_fill_v.9.png", True, dim), ("_mark_v.9.png", True, 0xFFFFFFFF)):
            w, h = (92, 16) if wide else (16, 92)
            out[f"images/CommonBar/{name}{suffix}"] = nine_patch(w, h, colour, rim)
    return out


def gauge_images():
    """The large modern gauge's needle: a light bar pointing to three o'clock, its tip red."""
    return {"images/ModernGauge/needle_large.png":
            png(64, 6, lambda x, y: 0xFFFF5020 if x >= 48 else 0xFFF0F0F0)}


# The symbol icons of the alarm widgets by number (from 1): name and nominal size.
ICONS = (("cross", 75, 75), ("plus", 75, 75), ("minus", 75, 23), ("warning_filled", 75, 65),
         ("warning_lights", 75, 65), ("turn_indicator_left", 47, 45),
         ("turn_indicator_right", 47, 45), ("water_temp", 75, 68), ("oil", 75, 32),
         ("mil_engine", 75, 53), ("gear", 75, 75), ("gear_warning", 75, 75),
         ("fuelstation", 68, 68), ("high_beam_lights", 75, 68), ("low_beam_lights", 75, 68),
         ("sidelight", 72, 39), ("light", 75, 69), ("lap_stopwatch", 62, 70), ("speedo", 61, 61),
         ("signalhorn", 75, 47), ("windshield", 74, 74), ("windshield_washer_fluid", 73, 58))
# Icon colour numbers (from 1) with the colour they are drawn in.
ICON_COLOURS = (("white", 0xFFFFFFFF), ("red", 0xFFFF4040), ("yellow", 0xFFFFD020),
                ("orange", 0xFFFF9030), ("green", 0xFF50E060), ("blue", 0xFF4090FF),
                ("violet", 0xFFB060E0), ("grey", 0xFFA0A0A8), ("black", 0xFF101010))


def icon_entry(number, colour):
    """The icons table entry ({"name_colour": (w, h, argb)}) of an icon and colour number;
    None when either is out of range."""
    if not (1 <= number <= len(ICONS) and 1 <= colour <= len(ICON_COLOURS)):
        return None
    name, w, h = ICONS[number - 1]
    cname, argb = ICON_COLOURS[colour - 1]
    return {f"{name}_{cname}": (w, h, argb)}
