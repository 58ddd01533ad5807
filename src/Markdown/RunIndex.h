#pragma once

#include "MarkdownSourceMap.h"

#include <memory>
#include <utility>
#include <vector>

// A stretch of a document's Markdown with the text-document blocks it shows as: a chunk of the
// codec's Markdown (length counts the separator after it) or a segment of loaded text.
struct MarkdownRun {
    int length = 0;
    int blocks = 0;
    MarkdownSourceMap::Chunk chunk{};
};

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
