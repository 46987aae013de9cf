/*
 * Fills one process-wide set of gradient-noise tables from the C runtime's random generator and
 * gives read-only access to it. Filling seeds the generator, draws the gradients, shuffles the
 * permutation and only then copies the start of each table past its end.
 */
#include "utility/noise_tables.h"

#include "platform/system/crt_random.h"

#include <cmath>

namespace tvx {
namespace {

PerlinNoiseTables g_tables;

float random_component()
{
    // A remainder of 0 gives -1 and 511 gives 0.99609375, so 1 is never reached.
    return static_cast<float>((plat::crt_rand() % 512) - 256) / 256.0f;
}

// Scales v to unit length; the factor is computed in double precision.
template <int N> void normalise(float (&v)[N])
{
    double sum = 0.0;
    for (float c : v)
        sum += static_cast<double>(c) * static_cast<double>(c);
    const double factor = 1.0 / std::sqrt(sum);
    for (float& c : v)
        c = static_cast<float>(static_cast<double>(c) * factor);
}

} // namespace

void init_perlin_noise()
{
    constexpr int B = PerlinNoiseTables::kSize;
    PerlinNoiseTables& t = g_tables;
    plat::crt_srand(0);
    for (int i = 0; i < B; ++i) {
        t.p[i] = i;
        t.g1[i] = random_component();
        for (float& c : t.g2[i])
            c = random_component();
        normalise(t.g2[i]);
        for (float& c : t.g3[i])
            c = random_component();
        normalise(t.g3[i]);
    }
    // Swapping keeps each number from 0 to 255 present exactly once.
    for (int i = B - 1; i > 0; --i) {
        const int j = plat::crt_rand() % B;
        const std::int32_t k = t.p[i];
        t.p[i] = t.p[j];
        t.p[j] = k;
    }
    // The last two passes read entries this loop has already written: p[512] takes p[256], which
    // pass 0 copied from p[0].
    for (int i = 0; i < B + 2; ++i) {
        t.p[B + i] = t.p[i];
        t.g1[B + i] = t.g1[i];
        for (int k = 0; k < 2; ++k)
            t.g2[B + i][k] = t.g2[i][k];
        for (int k = 0; k < 3; ++k)
            t.g3[B + i][k] = t.g3[i][k];
    }
}

const PerlinNoiseTables& perlin_noise_tables()
{
    return g_tables;
}

} // namespace tvx
