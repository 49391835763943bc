#!/usr/bin/python3
"""Draws the updater's artwork: the window banner (banner.bmp) and the program icon (updater.ico
and updater_<size>.png). Run with Debian's python3 (python3-pil) from any folder; the files are
written beside this script. The output is deterministic, so a rerun changes nothing."""

import math
import os

from PIL import Image, ImageDraw, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
ICON_SIZES = (16, 24, 32, 48, 64, 72, 96, 128)


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def vertical_gradient(size, top, bottom):
    width, height = size
    image = Image.new("RGB", size)
    draw = ImageDraw.Draw(image)
    for y in range(height):
        draw.line([(0, y), (width, y)], fill=lerp(top, bottom, y / max(1, height - 1)))
    return image


def draw_banner(path):
    # Drawn four times larger and scaled down, for smooth edges.
    scale = 4
    width, height = 164 * scale, 314 * scale
    image = vertical_gradient((width, height), (10, 36, 106), (86, 148, 222))
    draw = ImageDraw.Draw(image, "RGBA")

    # Soft light circles in the background.
    for cx, cy, r, alpha in ((30, 40, 70, 30), (140, 110, 55, 22), (20, 250, 80, 18),
                             (150, 290, 60, 26)):
        draw.ellipse([(cx - r) * scale, (cy - r) * scale, (cx + r) * scale, (cy + r) * scale],
                     fill=(255, 255, 255, alpha))

    # The computer screen: bezel, glass, stand and foot.
    bezel = [22, 168, 142, 256]
    draw.rounded_rectangle([v * scale for v in bezel], radius=7 * scale, fill=(206, 218, 236),
                           outline=(28, 52, 110), width=2 * scale)
    glass = [31, 177, 133, 244]
    screen = vertical_gradient(((glass[2] - glass[0]) * scale, (glass[3] - glass[1]) * scale),
                               (40, 110, 200), (150, 210, 255))
    image.paste(screen, (glass[0] * scale, glass[1] * scale))
    draw = ImageDraw.Draw(image, "RGBA")
    draw.rectangle([v * scale for v in glass], outline=(20, 44, 96), width=scale)
    # A glint across the glass.
    draw.polygon([(34 * scale, 180 * scale), (70 * scale, 180 * scale), (46 * scale, 241 * scale),
                  (34 * scale, 241 * scale)], fill=(255, 255, 255, 40))
    draw.rectangle([74 * scale, 256 * scale, 90 * scale, 272 * scale], fill=(150, 168, 200),
                   outline=(28, 52, 110), width=scale)
    draw.rounded_rectangle([48 * scale, 270 * scale, 116 * scale, 280 * scale], radius=4 * scale,
                           fill=(186, 200, 226), outline=(28, 52, 110), width=2 * scale)
    draw.ellipse([122 * scale, 248 * scale, 127 * scale, 253 * scale], fill=(80, 220, 120))

    # The large arrow, coming down from above and pointing into the screen.
    shaft_half, head_half = 17, 36
    top_y, head_y, tip_y = 22, 132, 206
    cx = 82
    arrow = [(cx - shaft_half, top_y), (cx + shaft_half, top_y), (cx + shaft_half, head_y),
             (cx + head_half, head_y), (cx, tip_y), (cx - head_half, head_y),
             (cx - shaft_half, head_y)]
    shadow = Image.new("L", (width, height), 0)
    ImageDraw.Draw(shadow).polygon([((x + 4) * scale, (y + 5) * scale) for x, y in arrow], fill=110)
    shadow = shadow.filter(ImageFilter.GaussianBlur(4 * scale))
    image.paste((6, 20, 60), (0, 0), shadow)

    mask = Image.new("L", (width, height), 0)
    ImageDraw.Draw(mask).polygon([(x * scale, y * scale) for x, y in arrow], fill=255)
    fill = vertical_gradient((width, height), (255, 255, 255), (120, 214, 255))
    image.paste(fill, (0, 0), mask)
    draw = ImageDraw.Draw(image, "RGBA")
    draw.line([(x * scale, y * scale) for x, y in arrow + arrow[:1]], fill=(14, 40, 104),
              width=2 * scale, joint="curve")
    # Highlight along the left edge of the shaft.
    draw.line([((cx - shaft_half + 5) * scale, (top_y + 5) * scale),
               ((cx - shaft_half + 5) * scale, (head_y - 4) * scale)], fill=(255, 255, 255, 150),
              width=3 * scale)

    banner = image.resize((164, 314), Image.LANCZOS)
    # 24-bit, uncompressed, 96 pixels per inch.
    banner.save(path, format="BMP", dpi=(96, 96))


def draw_icon_master(size=512):
    image = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    s = size / 128.0

    def p(x, y):
        return (x * s, y * s)

    # The globe: a shaded sphere with meridians and parallels.
    cx, cy, r = 56, 60, 50
    sphere = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    sd = ImageDraw.Draw(sphere)
    steps = 48
    for i in range(steps):
        t = i / steps
        rr = r * (1 - t)
        ox, oy = -16 * t, -18 * t
        colour = lerp((12, 58, 150), (120, 200, 255), t ** 1.3)
        sd.ellipse([*p(cx + ox - rr, cy + oy - rr), *p(cx + ox + rr, cy + oy + rr)],
                   fill=colour + (255,))
    globe_mask = Image.new("L", (size, size), 0)
    ImageDraw.Draw(globe_mask).ellipse([*p(cx - r, cy - r), *p(cx + r, cy + r)], fill=255)
    grid = ImageDraw.Draw(sphere, "RGBA")
    line = max(1, round(2.2 * s))
    for k in (-0.66, -0.33, 0.33, 0.66):
        y = cy + k * r
        half = math.sqrt(max(0.0, r * r - (k * r) ** 2))
        grid.line([p(cx - half, y), p(cx + half, y)], fill=(255, 255, 255, 150), width=line)
    grid.line([p(cx - r, cy), p(cx + r, cy)], fill=(255, 255, 255, 170), width=line)
    for w in (0.35, 0.72):
        grid.ellipse([*p(cx - w * r, cy - r), *p(cx + w * r, cy + r)],
                     outline=(255, 255, 255, 150), width=line)
    grid.line([p(cx, cy - r), p(cx, cy + r)], fill=(255, 255, 255, 170), width=line)
    # A few green land shapes.
    for box in ((22, 34, 48, 58), (54, 66, 78, 96), (66, 30, 88, 46)):
        grid.ellipse([*p(box[0], box[1]), *p(box[2], box[3])], fill=(70, 170, 90, 170))
    clipped = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    clipped.paste(sphere, (0, 0), globe_mask)
    image.alpha_composite(clipped)
    draw = ImageDraw.Draw(image, "RGBA")
    draw.ellipse([*p(cx - r, cy - r), *p(cx + r, cy + r)], outline=(8, 36, 100, 255),
                 width=max(1, round(3 * s)))

    # The lightning bolt, in front of the globe's lower right.
    bolt = [(92, 40), (66, 84), (84, 84), (70, 124), (116, 70), (96, 70), (112, 40)]
    shadow = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    ImageDraw.Draw(shadow).polygon([p(x + 3, y + 3) for x, y in bolt], fill=(0, 0, 0, 120))
    image.alpha_composite(shadow.filter(ImageFilter.GaussianBlur(3 * s)))
    draw = ImageDraw.Draw(image, "RGBA")
    draw.polygon([p(x, y) for x, y in bolt], fill=(255, 214, 30, 255))
    draw.line([p(x, y) for x, y in bolt + bolt[:1]], fill=(170, 90, 0, 255),
              width=max(1, round(3 * s)), joint="curve")
    draw.line([p(95, 44), p(75, 80)], fill=(255, 250, 200, 200), width=max(1, round(3 * s)))
    return image


def draw_icons():
    master = draw_icon_master()
    images = []
    for size in ICON_SIZES:
        icon = master.resize((size, size), Image.LANCZOS)
        icon.save(os.path.join(HERE, "updater_%d.png" % size), format="PNG", optimize=True)
        images.append(icon)
    # Classic 32-bit bitmap entries, which every version of Windows reads.
    largest = images[-1]
    largest.save(os.path.join(HERE, "updater.ico"), format="ICO",
                 sizes=[(s, s) for s in ICON_SIZES], append_images=images[:-1],
                 bitmap_format="bmp")


if __name__ == "__main__":
    draw_banner(os.path.join(HERE, "banner.bmp"))
    draw_icons()
