/*
 * Builds the two creation tools. Each one publishes a closed schema. When called, each checks its
 * arguments strictly and builds a body for the session's destination. post then sends one POST and
 * passes the answer to created. created reports success only when the returned record is an object
 * with a valid id, the same projectId and a non-blank title. Work items must also name the same
 * board and carry a key; pages must be drafts with a valid spaceId. Any failed, missing or
 * mismatched answer becomes an unknown outcome that carries the no-retry sentence, because the
 * write may already have happened.
 */
#include "create.hpp"

#include <array>
#include <span>
#include <utility>

#include "context.hpp"
#include "tool_schema.hpp"
#include "unicode_text.hpp"

namespace create {
namespace {

// This sentence is attached to every creation result: unknown_outcome gets it on each unconfirmed
// path, and post stores it in outcome.written.
constexpr std::string_view creation_unknown_outcome =
    "Creation is not confirmed. Do not retry automatically: check the destination for an existing result first.";

constexpr std::array<std::string_view, 9> work_item_types = {"epic",     "story",        "feature", "bug",  "task",
                                                             "research", "architecture", "runbook", "spike"};
// An absent priority becomes P2. "P5" fails with "Invalid priority.", and the number 2 fails with
// "priority must be a string.".
constexpr std::array<std::string_view, 5> priorities = {"P0", "P1", "P2", "P3", "P4"};

// An optional argument that must be one of a few words.
struct WordArgument {
  std::string_view key;
  std::span<const std::string_view> words;
  std::string_view fallback;  // taken when the argument is absent
  std::string_view invalid;   // the error for any other word
};

// One record feeds both the schema (word_schema) and the check (word), so the published default
// always matches the word used when the key is absent.
constexpr WordArgument type_argument = {"type", work_item_types, "task", "Invalid work item type."};
constexpr WordArgument priority_argument = {"priority", priorities, "P2", "Invalid priority."};

using tool_schema::nonempty_text;
using tool_schema::text;

Json word_schema(const WordArgument& argument) {
  Json property = tool_schema::choice(argument.words);
  property["default"] = argument.fallback;
  return property;
}

}  // namespace

Json work_item_definition(std::string_view name) {
  return tool_schema::tool(
      name,
      "Create a work item in Inbox on this session's resolved project and board. Requires a ready session. Use "
      "when the user asks to create/save a task, not merely to discuss one. Returns the created key and ID. Never "
      "retry a failed or uncertain write automatically; check for an existing result first.",
      {.properties = {{"title", nonempty_text()},
                      {"description", text("Requirement/specification text; Markdown supported.")},
                      {type_argument.key, word_schema(type_argument)},
                      {priority_argument.key, word_schema(priority_argument)},
                      {"labels", tool_schema::array_of(nonempty_text())}},
       .required = {"title"},
       .closed = true});
}

Json doc_page_definition(std::string_view name) {
  return tool_schema::tool(
      name,
      "Create a root draft document, attributed to the agent, in the resolved project's SERVER-DEFAULT Docs "
      "space. The current backend cannot select another space or parent through this tool. If the user requests "
      "another destination, explain the limitation instead of silently using default. Requires a ready session "
      "and a user request to save/create a page. Returns its ID and actual spaceId. Never retry a failed or "
      "uncertain write automatically; check existing pages first.",
      {.properties = {{"title", nonempty_text()}, {"body_markdown", text("Full Markdown content of the new draft.")}},
       .required = {"title", "body_markdown"},
       .closed = true});
}

namespace {

std::string must_be_string(std::string_view key) { return std::string(key) + " must be a string."; }

using context::member;

// The string under key ("" when absent), untrimmed.
Result<std::string_view> string(const Json& arguments, std::string_view key) {
  // The result is a view into the arguments' own storage, valid only while they live unchanged. A
  // present non-string value such as 3 fails instead of reading as empty.
  const Json* value = member(arguments, key);
  if (value == nullptr) return std::string_view{};
  const auto* text = value->get_ptr<const Json::string_t*>();
  if (text == nullptr) return failure(must_be_string(key));
  return std::string_view(*text);
}

// The argument's word, or its fallback when it is absent.
Result<std::string> word(const Json& arguments, const WordArgument& argument) {
  // An absent key takes the fallback without any check. A present value must first be a string and
  // then one of words, so {"type": 1} reports the string error and {"type": "chore"} reports
  // "Invalid work item type.".
  const Json* value = member(arguments, argument.key);
  if (value == nullptr) return std::string(argument.fallback);
  const auto* text = value->get_ptr<const Json::string_t*>();
  if (text == nullptr) return failure(must_be_string(argument.key));
  if (!one_of(*text, argument.words)) return failure(argument.invalid);
  return *text;
}

// The array is returned as sent once every element is a non-blank string. An absent key gives an
// empty array, an empty array passes, and duplicates are kept.
Result<Json> labels(const Json& arguments) {
  const Json* value = member(arguments, "labels");
  if (value == nullptr) return Json::array();
  const std::string invalid = "labels must be an array of nonempty strings.";
  if (!value->is_array()) return failure(invalid);
  for (const Json& label : *value) {
    const auto* text = label.get_ptr<const Json::string_t*>();
    if (text == nullptr || unicode_text::blank(*text)) return failure(invalid);
  }
  return *value;
}

bool passes_identifier(const Json& record, std::string_view key) {
  return context::identifier(context::field(record, key)).has_value();
}

// Both creations need these checks. The title only has to be non-blank; it is not compared with
// the title that was sent.
bool common_checks(const Json& record, std::string_view project_id) {
  return record.is_object() && passes_identifier(record, "id") && context::field(record, "projectId") == project_id &&
         !unicode_text::blank(context::field(record, "title"));
}

bool work_item_checks(const Json& record, std::string_view board_id) {
  return context::field(record, "boardId") == board_id && !context::field(record, "key").empty();
}

// The spaceId is only checked to be a valid identifier, since the request cannot choose a space to
// compare it with.
bool page_checks(const Json& record) {
  return context::field(record, "status") == "draft" && passes_identifier(record, "spaceId");
}

}  // namespace

Result<void> validate_args(const Json& arguments, std::initializer_list<std::string_view> allowed) {
  if (!arguments.is_object()) return failure("Arguments must be an object.");
  // Keys come in byte order; every key is judged before any value is read.
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!one_of(it.key(), allowed)) {
      // The message sends callers back to the schema, because destination arguments such as a
      // board are refused here rather than honoured.
      return failure("Unsupported argument: " + it.key() +
                     ". Use the documented creation schema; destination comes from the session.");
    }
  }
  auto title = string(arguments, "title");
  if (!title) return std::unexpected(title.error());
  if (unicode_text::blank(*title)) return failure("title must not be empty.");
  return {};
}

Result<std::string_view> TEST_string(const Json& arguments, std::string_view key) { return string(arguments, key); }

ToolOutcome work_item(const Client& client, std::string_view project_id, std::string_view board_id,
                      const Json& arguments) {
  // With several bad arguments, failures surface in this order: unsupported key or blank title,
  // type, priority, labels, the session's board ID, description, and finally the session's project
  // ID.
  if (auto valid = validate_args(arguments, {"title", "description", "type", "priority", "labels"}); !valid) {
    return std::unexpected(valid.error());
  }
  auto type = word(arguments, type_argument);
  if (!type) return std::unexpected(type.error());
  auto priority = word(arguments, priority_argument);
  if (!priority) return std::unexpected(priority.error());
  auto label_list = labels(arguments);
  if (!label_list) return std::unexpected(label_list.error());
  auto board = context::identifier(board_id);
  if (!board) return std::unexpected(board.error());
  auto title = string(arguments, "title");
  if (!title) return std::unexpected(title.error());
  auto description = string(arguments, "description");
  if (!description) return std::unexpected(description.error());
  auto project = context::identifier(project_id);
  if (!project) return std::unexpected(project.error());

  // Only the title is trimmed. The description is sent exactly as given, and an absent one is sent
  // as the empty string.
  Json body = Json::object();
  body["boardId"] = *board;
  body["description"] = std::string(*description);
  body["labels"] = std::move(*label_list);
  body["priority"] = std::move(*priority);
  body["title"] = std::string(unicode_text::trim(*title));
  body["type"] = std::move(*type);
  return post(client, "board/projects/" + *project + "/work-items", false, std::move(body), "workItem", *project,
              *board);
}

// Unlike work_item, this checks the project ID only after the body is built, so argument errors
// are reported first.
ToolOutcome doc_page(const Client& client, std::string_view project_id, const Json& arguments) {
  if (auto valid = validate_args(arguments, {"title", "body_markdown"}); !valid) return std::unexpected(valid.error());
  const Json* markdown = member(arguments, "body_markdown");
  // Being present and a string is all that is required, so an empty Markdown body is accepted and
  // sent.
  if (markdown == nullptr || !markdown->is_string()) {
    return failure("body_markdown is required and must be a string.");
  }
  // validate_args has read the title already.
  const std::string_view title = string(arguments, "title").value_or("");
  Json body = Json::object();
  body["authorType"] = "agent";
  body["bodyMarkdown"] = *markdown;
  body["changeSummary"] = "Created via Veltrun MCP";
  body["kind"] = "document";
  body["status"] = "draft";
  body["title"] = std::string(unicode_text::trim(title));
  auto project = context::identifier(project_id);
  if (!project) return std::unexpected(project.error());
  return post(client, "docs/projects/" + *project + "/pages", true, std::move(body), "page", *project, std::nullopt);
}

namespace {

// The creation's text from the answer to its request.
ToolOutcome created(const std::expected<Json, Client::Failure>& response, bool docs, std::string_view response_key,
                    std::string_view project_id, std::optional<std::string_view> board_id) {
  // A refusal too carries the sentence, not only an unknown outcome: the
  // tool promises a check for an existing result before any retry.
  if (!response) return unknown_outcome(response.error().text, creation_unknown_outcome);
  // A successful answer without the record under response_key ("workItem" or "page") is still
  // unknown, since the write may have happened.
  const Json* record = member(*response, response_key);
  if (record == nullptr) {
    return unknown_outcome("Missing " + std::string(response_key) + " in creation response.", creation_unknown_outcome);
  }
  // For example, a work item whose boardId differs from the session's board fails work_item_checks
  // and is reported as an unknown outcome.
  const bool confirmed = common_checks(*record, project_id) && (!board_id || work_item_checks(*record, *board_id)) &&
                         (!docs || page_checks(*record));
  if (!confirmed) return unknown_outcome("Invalid or mismatched creation response.", creation_unknown_outcome);
  Json result = Json::object();
  result["created"] = *record;
  return printed_pretty(result);
}

}  // namespace

ToolOutcome post(const Client& client, std::string_view path, bool docs, Json body, std::string_view response_key,
                 std::string_view project_id, std::optional<std::string_view> board_id) {
  // A write is never repeated: its first outcome is the only one reported,
  // and once sent it may have been carried out whatever its answer says.
  ToolOutcome outcome =
      created(client.send("POST", path, docs, std::move(body)), docs, response_key, project_id, board_id);
  // This is set on every outcome, success included, so the caller always holds the no-retry
  // sentence for this write.
  outcome.written = creation_unknown_outcome;
  return outcome;
}

}  // namespace create
