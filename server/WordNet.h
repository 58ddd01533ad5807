#pragma once

#include "Engine.h"

#include <memory>
#include <string>

// Looks concepts up in a WordNet database (the index.* and data.* files of its dict folder).
// Loaded on first use; thread-safe.
class WordNet
{
public:
    explicit WordNet(std::string directory);
    ~WordNet();

    // Whether the database files are there; cheap, loads nothing.
    bool hasFiles() const;
    bool isAvailable() const;
    // One sense: "success" with a card; several: "ambiguous" with a card per sense (the most common
    // first, at most maxOptions); none, or no database: "not_found".
    ConceptExpansion expand(const std::string &term) const;

    static constexpr int maxOptions = 10;

private:
    struct Data;
    std::string m_directory;
    std::unique_ptr<Data> m_data;
};
