/*
 * Keeps a sequence of runs in buckets, each caching the sums of its runs' length and blocks, so
 * prefix sums and lookups step over whole buckets before walking within one. Buckets are held by
 * shared_ptr, and writable copies one before any change while another index shares it. Every
 * change then calls resum or adjusts the cached length, keeping the sums true to the runs. replace
 * erases and inserts, then drops empty buckets and halves those grown past twice bucketRuns.
 */
#include "RunIndex.h"

#include <QtGlobal>

#include <algorithm>

namespace {
constexpr size_t bucketRuns = 256; // a bucket splits at twice this
} // namespace

std::pair<size_t, size_t> RunIndex::locate(size_t i) const
{
    size_t b = 0;
    // Skips whole buckets. An i at or past the end gives b equal to the bucket count, which
    // replace handles.
    while (b < m_buckets.size() && i >= m_buckets[b]->runs.size()) {
        i -= m_buckets[b]->runs.size();
        ++b;
    }
    return {b, i};
}

RunIndex::Bucket &RunIndex::writable(size_t bucket)
{
    std::shared_ptr<Bucket> &b = m_buckets[bucket];
    // A use count above one means another index copy holds this bucket; copying it first leaves
    // that copy unchanged.
    if (b.use_count() > 1)
        b = std::make_shared<Bucket>(*b);
    return *b;
}

void RunIndex::resum(Bucket &bucket)
{
    bucket.length = 0;
    bucket.blocks = 0;
    for (const MarkdownRun &run : bucket.runs) {
        bucket.length += run.length;
        bucket.blocks += run.blocks;
    }
}

const MarkdownRun &RunIndex::operator[](size_t i) const
{
    const auto [b, at] = locate(i);
    return m_buckets[b]->runs[at];
}

void RunIndex::clear()
{
    m_buckets.clear();
    m_size = 0;
}

void RunIndex::assign(std::vector<MarkdownRun> runs)
{
    clear();
    // Cuts runs into buckets of bucketRuns, the last taking the rest: 600 runs give buckets of
    // 256, 256 and 88.
    for (size_t i = 0; i < runs.size(); i += bucketRuns) {
        auto bucket = std::make_shared<Bucket>();
        bucket->runs.assign(runs.begin() + qsizetype(i), runs.begin() + qsizetype(std::min(runs.size(), i + bucketRuns)));
        resum(*bucket);
        m_buckets.push_back(std::move(bucket));
    }
    m_size = runs.size();
}

void RunIndex::replace(size_t from, size_t to, const std::vector<MarkdownRun> &runs)
{
    Q_ASSERT(from <= to && to <= m_size);
    // With no buckets the assertion leaves from and to at 0, so the runs simply become the index.
    if (m_buckets.empty()) {
        assign(runs);
        return;
    }
    // Removes [from, to), bucket by bucket, then inserts into the bucket that held from.
    auto [b, at] = locate(from);
    if (b == m_buckets.size()) { // from is the end: append to the last bucket
        b = m_buckets.size() - 1;
        at = m_buckets[b]->runs.size();
    }
    size_t left = to - from;
    // Erasure may cross several buckets. Bucket b keeps index at as the insertion point because
    // only runs at or after it go.
    for (size_t k = b; left > 0 && k < m_buckets.size(); ++k) {
        Bucket &bucket = writable(k);
        const size_t start = k == b ? at : 0;
        const size_t n = std::min(left, bucket.runs.size() - start);
        bucket.runs.erase(bucket.runs.begin() + qsizetype(start), bucket.runs.begin() + qsizetype(start + n));
        resum(bucket);
        left -= n;
    }
    // All of runs goes into one bucket, which may overgrow it; the loop below splits it.
    Bucket &target = writable(b);
    target.runs.insert(target.runs.begin() + qsizetype(at), runs.begin(), runs.end());
    resum(target);
    m_size = m_size - (to - from) + runs.size();
    // Keep buckets between empty and twice their size.
    for (size_t k = 0; k < m_buckets.size();) {
        const size_t n = m_buckets[k]->runs.size();
        // Empty buckets are dropped. One over 512 runs splits at n / 2, so 700 becomes 350 and
        // 350, and both halves are then passed over.
        if (n == 0) {
            m_buckets.erase(m_buckets.begin() + qsizetype(k));
        } else if (n > 2 * bucketRuns) {
            Bucket &big = writable(k);
            auto rest = std::make_shared<Bucket>();
            rest->runs.assign(big.runs.begin() + qsizetype(n / 2), big.runs.end());
            big.runs.resize(n / 2);
            resum(big);
            resum(*rest);
            m_buckets.insert(m_buckets.begin() + qsizetype(k) + 1, std::move(rest));
            k += 2;
        } else {
            ++k;
        }
    }
}

void RunIndex::setLength(size_t i, int length)
{
    const auto [b, at] = locate(i);
    Bucket &bucket = writable(b);
    // Adjusts the cached bucket length by the difference instead of summing again; the block
    // counts stay as they are.
    bucket.length += length - bucket.runs[at].length;
    bucket.runs[at].length = length;
}

int RunIndex::lengthBefore(size_t i) const
{
    int sum = 0;
    size_t b = 0;
    // Whole buckets before i add their cached sum, then the runs before i in the bucket reached.
    // With buckets of 256, i = 300 adds bucket 0's length and the first 44 runs of bucket 1.
    for (; b < m_buckets.size() && i >= m_buckets[b]->runs.size(); ++b) {
        i -= m_buckets[b]->runs.size();
        sum += m_buckets[b]->length;
    }
    for (size_t k = 0; b < m_buckets.size() && k < i; ++k)
        sum += m_buckets[b]->runs[k].length;
    return sum;
}

int RunIndex::blocksBefore(size_t i) const
{
    int sum = 0;
    size_t b = 0;
    // The same walk as lengthBefore, over block counts.
    for (; b < m_buckets.size() && i >= m_buckets[b]->runs.size(); ++b) {
        i -= m_buckets[b]->runs.size();
        sum += m_buckets[b]->blocks;
    }
    for (size_t k = 0; b < m_buckets.size() && k < i; ++k)
        sum += m_buckets[b]->runs[k].blocks;
    return sum;
}

int RunIndex::totalLength() const
{
    int sum = 0;
    for (const auto &bucket : m_buckets)
        sum += bucket->length;
    return sum;
}

size_t RunIndex::findLength(int offset) const
{
    size_t index = 0;
    for (const auto &bucket : m_buckets) {
        // A bucket no longer than the remaining offset is passed over whole. Otherwise the first
        // run longer than what remains holds the offset, and an offset at or past the total gives
        // m_size.
        if (offset >= bucket->length) {
            offset -= bucket->length;
            index += bucket->runs.size();
            continue;
        }
        for (const MarkdownRun &run : bucket->runs) {
            if (offset < run.length)
                return index;
            offset -= run.length;
            ++index;
        }
    }
    return m_size;
}

size_t RunIndex::findBlock(int block) const
{
    size_t index = 0;
    for (const auto &bucket : m_buckets) {
        // Runs with no blocks are passed over: with blocks 2, 0, 1, block 2 falls in run 2.
        if (block >= bucket->blocks) {
            block -= bucket->blocks;
            index += bucket->runs.size();
            continue;
        }
        for (const MarkdownRun &run : bucket->runs) {
            if (block < run.blocks)
                return index;
            block -= run.blocks;
            ++index;
        }
    }
    return m_size;
}
