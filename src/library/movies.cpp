#include "library/movies.hpp"

namespace movanith::library {

util::Result<Movie> read_movie_row(const Statement&) {
    return util::fail("not implemented");
}
util::Result<std::optional<Movie>> next_movie_row(Statement&) {
    return util::fail("not implemented");
}
util::Result<std::optional<PlaybackProgress>> next_progress_row(Statement&, int) {
    return util::fail("not implemented");
}
util::Result<std::optional<BackfillRow>> next_backfill_row(Statement&) {
    return util::fail("not implemented");
}
util::Result<std::optional<Movie>> load_movie(Connection&, std::int64_t) {
    return util::fail("not implemented");
}
util::Result<std::vector<Movie>> list_movies(Connection&, const MoviesQuery&) {
    return util::fail("not implemented");
}
util::Status upsert_progress(Connection&, std::int64_t, std::int64_t, double) {
    return util::fail("not implemented");
}
void save_cast_progress(LibraryDb&, std::int64_t, std::int64_t, double) {}
std::optional<std::vector<std::string>> parse_episode_list(std::string_view) {
    return {};
}
std::string episode_list_text(const std::vector<std::string>&) {
    return "[]";
}
std::filesystem::path join_episode_entry(std::string_view movie_path, std::string_view) {
    return std::filesystem::path(movie_path);
}
std::optional<std::filesystem::path> movie_file_path(const Movie&, std::int64_t) {
    return {};
}
util::Json serialize_progress(const PlaybackProgress&) {
    return util::Json::object();
}
util::Json serialize_movie_ipc(const Movie&) {
    return util::Json::object();
}
std::string serialize_movie_json(const Movie&) {
    return "{}";
}

} // namespace movanith::library
