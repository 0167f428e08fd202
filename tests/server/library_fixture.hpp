/*
 * Opens the database through the library's own function and then writes rows straight into it, so
 * a test can prepare state without the routes it checks. Each helper takes the database lock for
 * the length of its call, which lets it run beside a server that shares the database. Failures are
 * reported as non-fatal expectations, since the helpers mostly return values. A separate function
 * builds the raw text of a POST request.
 */
#pragma once

// A library database in a temporary folder with helpers to add places and movies directly.

#include "library/database.hpp"
#include "library/places.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace movanith::test {

class LibraryFixture {
public:
    LibraryFixture() {
        std::filesystem::create_directories(app_dir());
        auto opened = library::open_library_database(app_dir());
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        // db stays null if opening failed; the helpers below need it set.
        if (opened) {
            db = *opened;
        }
    }

    std::filesystem::path app_dir() const { return dir / "app"; }
    std::filesystem::path cover_dir() const { return dir / "app" / "cover"; }

    std::int64_t add_place(const std::filesystem::path& path) {
        auto guard = library::lock_db(*db);
        auto id = library::insert_place(guard->connection(), path.string(), std::nullopt);
        EXPECT_TRUE(id);
        // A failed insert has already been reported and yields 0.
        return id.value_or(0);
    }

    void remove_place(std::int64_t id) {
        auto guard = library::lock_db(*db);
        EXPECT_TRUE(library::delete_place(guard->connection(), id));
    }

    // relative_path is appended to the place's path as text ("/name.mp4").
    std::int64_t add_movie(std::int64_t place_id, const std::string& relative_path,
                           const std::optional<std::string>& title = std::nullopt,
                           const std::optional<std::string>& children_json = std::nullopt) {
        auto guard = library::lock_db(*db);
        auto statement = guard->connection().prepare(
            "INSERT INTO movie (title, relative_path, place_id, children_json) "
            "VALUES (?1, ?2, ?3, ?4)");
        EXPECT_TRUE(statement);
        // An absent title is bound as NULL, not as empty text. The views point into the caller's
        // strings, which live until run() is done.
        EXPECT_TRUE(statement->bind_optional_text(1, title ? std::optional<std::string_view>(*title)
                                                           : std::nullopt));
        EXPECT_TRUE(statement->bind_text(2, relative_path));
        EXPECT_TRUE(statement->bind_int(3, place_id));
        EXPECT_TRUE(statement->bind_optional_text(
            4, children_json ? std::optional<std::string_view>(*children_json) : std::nullopt));
        EXPECT_TRUE(statement->run());
        // SQLite keeps this value per connection, so it is read under the same lock as the insert,
        // before another insert can change it.
        return guard->connection().last_insert_rowid();
    }

    // Runs on the shared connection, so temporary triggers made here also act on statements the
    // handlers run.
    void exec(const std::string& sql) {
        auto guard = library::lock_db(*db);
        auto done = guard->connection().exec(sql);
        EXPECT_TRUE(done) << (done ? "" : done.error().message);
    }

    // Declared before db and therefore destroyed after it.
    TempDir dir{"movanith-serve"};
    std::shared_ptr<library::LibraryDb> db;
};

// Each entry of headers is a whole line without its line ending. An empty content_type leaves that
// header out altogether.
inline std::string post_request(std::string_view target, std::string_view body,
                                std::string_view content_type = "application/json",
                                const std::vector<std::string>& headers = {}) {
    std::string request;
    request.append("POST ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (!content_type.empty()) {
        request.append("Content-Type: ").append(content_type).append("\r\n");
    }
    for (const auto& line : headers) {
        request.append(line).append("\r\n");
    }
    // The length counts bytes, and the second line break closes the header block.
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    request.append(body);
    return request;
}

} // namespace movanith::test
