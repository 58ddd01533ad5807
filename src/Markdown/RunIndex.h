#pragma once

#include "MarkdownSourceMap.h"

#include <memory>
#include <utility>
#include <vector>

// A stretch of a document's Markdown with the text-document blocks it shows as: a chunk of the
// codec's Markdown (length counts the separator after it) or a segment of loaded text.
// A long document holds one per chunk, so it keeps of its chunk only what joints and edits read:
// the length of the chunk's own Markdown, its kind and its group (its blocks are the run's).
struct MarkdownRun {
    int length = 0;
    int blocks = 0;

    MarkdownRun() = default;
    MarkdownRun(int length, int blocks, const MarkdownSourceMap::Chunk &chunk = {})
        : length(length), blocks(blocks), m_chunkLength(chunk.length), m_kind(chunk.kind), m_group(chunk.group)
    {
    }
    // Its chunk, without the paragraph count (only a chunk being written needs it).
    MarkdownSourceMap::Chunk chunk() const { return {0, blocks, m_chunkLength, m_kind, m_group}; }

private:
    int m_chunkLength = 0;
    MarkdownSourceMap::ChunkKind m_kind = MarkdownSourceMap::ChunkKind::Single;
    MarkdownSourceMap::ChunkGroup m_group = MarkdownSourceMap::ChunkGroup::None;
};
static_assert(sizeof(MarkdownRun) == 16, "a 10 MB document holds hundreds of thousands of runs");

// Runs in order with running sums of length and blocks, kept in buckets so that finding the
// run at an offset or a block and replacing a few runs cost O(sqrt n), not O(n): an edit
// of a long document must not walk all of it.
class RunIndex {
public:
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const MarkdownRun &operator[](size_t i) const;
    void clear();
    void assign(std::vector<MarkdownRun> runs);
    // Runs [from, to) become runs.
    void replace(size_t from, size_t to, const std::vector<MarkdownRun> &runs);
    void setLength(size_t i, int length);
    int lengthBefore(size_t i) const; // sum over [0, i)
    int blocksBefore(size_t i) const;
    int totalLength() const;
    // The run that holds offset (the first whose end lies past it), or size().
    size_t findLength(int offset) const;
    // The run that holds block number block, or size().
    size_t findBlock(int block) const;

private:
    struct Bucket {
        std::vector<MarkdownRun> runs;
        int length = 0;
        int blocks = 0;
    };
    // Buckets are shared between copies until written: a copy of the index costs a few
    // hundred pointers.
    std::pair<size_t, size_t> locate(size_t i) const; // bucket and index in it
    Bucket &writable(size_t bucket);
    static void resum(Bucket &bucket);
    std::vector<std::shared_ptr<Bucket>> m_buckets;
    size_t m_size = 0;
};
