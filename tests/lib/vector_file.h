// Reads a CSV vector file from tests/vectors: one row per line, fields split at commas,
// blank lines and lines starting with '#' skipped. Fields are returned as they stand.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::vector<std::string>> read_vector_rows(const std::string& file,
                                                              bool skip_header = false) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(std::string(OSTREL_VECTORS_DIR) + "/" + file);
    EXPECT_TRUE(in.is_open()) << "missing vector file " << file;
    std::string line;
    bool header_pending = skip_header;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (header_pending) {
            header_pending = false;
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream fields_in(line);
        std::string field;
        while (std::getline(fields_in, field, ',')) fields.push_back(field);
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        rows.push_back(fields);
    }
    return rows;
}
