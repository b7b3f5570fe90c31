#pragma once
// The records that travel between the tables, the handlers and the JSON
// bodies. Plain values: every integer 0, every text empty and every list
// absent when fresh.
//
// Each record lists its members once, in member order, through forEachField:
// f(jsonKey, member). The JSON codec and the row reader both walk that list,
// so the order of the JSON keys and of the columns is stated in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tally::data {

struct loginInput {
  std::string Name;
  std::string Password;
};

struct userData {
  std::int64_t UID = 0;
  std::string Name;
  std::string Password;
  std::string Role;
  std::int64_t Points = 0;
};

struct task {
  std::int64_t TID = 0;
  std::string Name;
  std::int64_t Points = 0;
};

struct newHistoryData {
  std::int64_t UID = 0;
  std::int64_t TID = 0;
  std::string Time;
  std::int64_t PointsGained = 0;
};

struct historyData {
  std::string User;
  std::string Task;
  std::string Time;
  std::int64_t PointsGained = 0;
};

struct userPointsData {
  std::string Name;
  std::int64_t Points = 0;
};

// A list member: std::nullopt is the absent list (JSON null), not [].
template <class T>
using List = std::optional<std::vector<T>>;

struct taskArray {
  List<task> Tasks;
};

struct historyArray {
  List<historyData> History;
};

struct userPointsArray {
  List<userPointsData> UserPoints;
};

// R is the record type, possibly const; F is called as f(const char* key, member&).
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, loginInput>
void forEachField(R& r, F&& f) {
  f("name", r.Name);
  f("password", r.Password);
}
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, userData>
void forEachField(R& r, F&& f) {
  f("uid", r.UID);
  f("name", r.Name);
  f("password", r.Password);
  f("role", r.Role);
  f("points", r.Points);
}
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, task>
void forEachField(R& r, F&& f) {
  f("tid", r.TID);
  f("name", r.Name);
  f("points", r.Points);
}
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, newHistoryData>
void forEachField(R& r, F&& f) {
  f("uid", r.UID);
  f("tid", r.TID);
  f("time", r.Time);
  f("pointsGained", r.PointsGained);
}
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, historyData>
void forEachField(R& r, F&& f) {
  f("user", r.User);
  f("task", r.Task);
  f("time", r.Time);
  f("pointsGained", r.PointsGained);
}
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, userPointsData>
void forEachField(R& r, F&& f) {
  f("name", r.Name);
  f("points", r.Points);
}
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, taskArray>
void forEachField(R& r, F&& f) { f("tasks", r.Tasks); }
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, historyArray>
void forEachField(R& r, F&& f) { f("history", r.History); }
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, userPointsArray>
void forEachField(R& r, F&& f) { f("userPoints", r.UserPoints); }

}  // namespace tally::data
