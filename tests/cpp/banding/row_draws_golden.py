"""Writes row_draws_golden.hpp: the expected row draws of a banding run, from a
transcription of the generator, the shuffle and the pseudo-row draws that shares
no code with the engine. Run once from this directory; the C++ test compares.
"""
import bisect

MASK64 = (1 << 64) - 1
MASK128 = (1 << 128) - 1
MULT = (0x2360ED051FC65DA4 << 64) | 0x4385DF649FCCF645


def rotr(value, r, bits):
    r %= bits
    return ((value >> r) | (value << (bits - r))) & ((1 << bits) - 1)


class Pcg:
    def __init__(self, seed):
        x = seed
        words = []
        for _ in range(8):
            x = (x * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & MASK64
            word = ((x >> 45) ^ (x >> 27)) & 0xFFFFFFFF
            words.append(rotr(word, x >> 59, 32))
        data = b"".join(w.to_bytes(4, "little") for w in words)
        self.s = int.from_bytes(data[:16], "little")
        self.c = int.from_bytes(data[16:], "little") | 1
        self.s = (self.s + self.c) & MASK128
        self.step()

    def step(self):
        self.s = (self.s * MULT + self.c) & MASK128

    def next(self):
        self.step()
        hi, lo = self.s >> 64, self.s & MASK64
        return rotr(hi ^ lo, hi >> 58, 64)

    def uniform(self, m):
        r = (m + 1) & MASK64
        if r == 0:
            return self.next()
        lz = 64 - r.bit_length()
        zone = ((r << lz) & MASK64) - 1
        while True:
            x = self.next() * r
            if x & MASK64 <= zone:
                return x >> 64

    def unit(self):
        return (self.next() >> 11) * 2.0**-53


SEEDS = [0, 1, MASK64]
NS = [1, 2, 10, 1000]
MEASURES = [[0.5, 0.25, 0.25], [0.1, 0.0, 0.3, 0.6], [1.0], [0.0, 0.7, 0.0, 0.3]]
PSEUDO = 7


def h_of(row):
    return 0.5 + row


def draws(seed, n):
    gen = Pcg(seed)
    rows = list(range(n))
    for m in range(n - 1, 0, -1):
        j = gen.uniform(m)
        rows[m], rows[j] = rows[j], rows[m]
    pseudo = []
    for measure in MEASURES:
        cdf, total = [], 0.0
        for v in measure:
            total += v
            cdf.append(total)
        pseudo.append([min(len(measure) - 1, bisect.bisect_left(cdf, gen.unit())) for _ in range(PSEUDO)])
    return rows, pseudo


def main():
    out = ["// Written by row_draws_golden.py; do not edit.", "#pragma once", "#include <cstdint>",
           "#include <vector>", "", "namespace vostrel::banding::golden {", ""]
    out.append("inline const std::vector<std::vector<double>> kMeasures = {")
    out += ["    {" + ", ".join(repr(v) for v in m) + "}," for m in MEASURES]
    out += ["};", f"inline constexpr std::uint64_t kPseudoRows = {PSEUDO};", ""]
    out.append("struct FirstOutputs { std::uint64_t seed; std::vector<std::uint64_t> out; };")
    out.append("inline const std::vector<FirstOutputs> kFirstOutputs = {")
    for seed in SEEDS:
        gen = Pcg(seed)
        vals = ", ".join(f"0x{gen.next():016X}ULL" for _ in range(6))
        out.append(f"    {{0x{seed:X}ULL, {{{vals}}}}},")
    out += ["};", ""]
    out.append("struct Draw {")
    out.append("  std::uint64_t seed, n;")
    out.append("  std::vector<std::uint64_t> rows;")
    out.append("  std::vector<std::vector<std::uint32_t>> pseudo;")
    out.append("};")
    out.append("inline const std::vector<Draw> kDraws = {")
    cases = [(seed, n, *draws(seed, n)) for seed in SEEDS for n in NS]
    for seed, n, rows, pseudo in cases:
        ps = ", ".join("{" + ", ".join(map(str, col)) + "}" for col in pseudo)
        out.append(f"    {{0x{seed:X}ULL, {n}, {{{', '.join(map(str, rows))}}}, {{{ps}}}}},")
    out += ["};", ""]
    out.append("// Half weights with h = 0.5 + row: (seed, n, max_select_rows, W_0, W_1, W).")
    out.append("struct Halves { std::uint64_t seed, n, max_select; double w0, w1, w; };")
    out.append("inline const std::vector<Halves> kHalves = {")
    for seed, n, rows, _ in cases:
        for k_max in sorted({0, 5, n}):
            k = min(n, k_max)
            w0 = w1 = w = 0.0
            for p in range(k):
                v = h_of(rows[p])
                w += v
                if p >= k // 2:
                    w1 += v
                else:
                    w0 += v
            out.append(f"    {{0x{seed:X}ULL, {n}, {k_max}, {w0!r}, {w1!r}, {w!r}}},")
    out += ["};", "", "}  // namespace vostrel::banding::golden", ""]
    with open("row_draws_golden.hpp", "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
