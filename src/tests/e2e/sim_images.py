"""The simulated camera's MONO8 images, made again from its published recipe (noise from a
xorshift generator, then five round spots on fixed paths), so that tests can check what the
program got from the camera."""
import math

GUID = 1
SPOTS = [  # centre x, centre y, amplitude x, amplitude y, angular speed x, y, phase, value
    (0.20, 0.30, 0.11, 0.13, 0.029, 0.029, 0.0, 250), (0.50, 0.30, 0.11, 0.13, -0.034, -0.034, 1.3, 240),
    (0.80, 0.30, 0.11, 0.13, 0.025, 0.025, 2.1, 255), (0.33, 0.70, 0.12, 0.13, -0.022, -0.022, 0.7, 5),
    (0.67, 0.70, 0.12, 0.13, 0.031, 0.031, 2.9, 15)]
RADIUS = 4.0  # pixels, whatever the image size


_noise_cache = {}


def sim_noise(k, width, height, guid):
    """One of the four noise images the simulated camera draws its frames over."""
    key = (k, width, height, guid)
    if key not in _noise_cache:
        mask = (1 << 64) - 1
        x = ((guid * 0x9E3779B97F4A7C15) & mask) ^ (((k + 1) * 0xBF58476D1CE4E5B9) & mask)
        if x == 0:
            x = 1
        luma = bytearray(width * height)
        for i in range(width * height):
            x ^= (x << 13) & mask
            x ^= x >> 7
            x ^= (x << 17) & mask
            luma[i] = 56 + (x & 15)
        _noise_cache[key] = bytes(luma)
    return _noise_cache[key]


def sim_pattern(frame, width, height, guid=GUID):
    """The simulated camera's MONO8 image number `frame`: noise, then five round spots."""
    luma = bytearray(sim_noise(frame % 4, width, height, guid))
    radius = RADIUS
    for sx, sy, value in spot_centres(frame, width, height):
        y0, y1 = int(max(0.0, sy - radius)), int(min(height - 1, sy + radius))
        x0, x1 = int(max(0.0, sx - radius)), int(min(width - 1, sx + radius))
        for y in range(y0, y1 + 1):
            for xx in range(x0, x1 + 1):
                dx, dy = xx - sx, y - sy
                if dx * dx + dy * dy <= radius * radius:
                    luma[y * width + xx] = value
    return bytes(luma)


def spot_centres(frame, width, height):
    """(x, y, grey value) of each spot's centre in image number `frame`."""
    t = float(frame)
    return [((cx + ax * math.sin(wx * t + phase)) * width, (cy + ay * math.cos(wy * t + phase)) * height, value)
            for cx, cy, ax, ay, wx, wy, phase, value in SPOTS]
