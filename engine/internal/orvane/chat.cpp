/*
 * Turns a chat call into a POST to the completions route and flattens the first choice and the
 * token counts of the reply into a ChatResult. The request and reply structs carry no logic; their
 * JsonFields overloads give the JSON code the wire keys. Ping and the shorter Chat end in the
 * longer Chat, which encodes the request, hands it to doRequest for pacing and sending, and
 * decodes what comes back. A 400 in JSON mode sends the request round a second time without the
 * response format.
 */
#include "orvane/internal.h"
#include "orvane/orvane.h"

namespace orvane {

namespace {

struct responseFormat {
  std::string Type;
};
inline constexpr auto JsonFields(const responseFormat*) {
  using namespace base::json;
  return std::tuple{Field("type", &responseFormat::Type)};
}

struct chatRequest {
  std::string Model;
  std::vector<Message> Messages;
  double Temperature = 0;
  int64_t MaxTokens = 0;
  // Set only in JSON mode; resetting it takes the key out of the body for the second try.
  std::optional<responseFormat> ResponseFormat;
};
// Omit leaves a key out while its field is zero or unset, so a plain call with temperature 0 and
// no token limit sends just model and messages.
inline constexpr auto JsonFields(const chatRequest*) {
  using namespace base::json;
  return std::tuple{Field("model", &chatRequest::Model), Field("messages", &chatRequest::Messages),
                    Omit("temperature", &chatRequest::Temperature), Omit("max_tokens", &chatRequest::MaxTokens),
                    Omit("response_format", &chatRequest::ResponseFormat)};
}

struct replyMessage {
  std::string Content;
  std::string ReasoningContent;
};
inline constexpr auto JsonFields(const replyMessage*) {
  using namespace base::json;
  return std::tuple{Field("content", &replyMessage::Content),
                    Field("reasoning_content", &replyMessage::ReasoningContent)};
}

struct replyChoice {
  replyMessage Message;
  std::string FinishReason;
};
inline constexpr auto JsonFields(const replyChoice*) {
  using namespace base::json;
  return std::tuple{Field("message", &replyChoice::Message), Field("finish_reason", &replyChoice::FinishReason)};
}

struct tokenDetails {
  int64_t ReasoningTokens = 0;
};
inline constexpr auto JsonFields(const tokenDetails*) {
  using namespace base::json;
  return std::tuple{Field("reasoning_tokens", &tokenDetails::ReasoningTokens)};
}

struct replyUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  tokenDetails CompletionTokensDetails;
};
inline constexpr auto JsonFields(const replyUsage*) {
  using namespace base::json;
  return std::tuple{Field("prompt_tokens", &replyUsage::PromptTokens),
                    Field("completion_tokens", &replyUsage::CompletionTokens),
                    Field("completion_tokens_details", &replyUsage::CompletionTokensDetails)};
}

struct chatReply {
  std::vector<replyChoice> Choices;
  replyUsage Usage;
};
inline constexpr auto JsonFields(const chatReply*) {
  using namespace base::json;
  return std::tuple{Field("choices", &chatReply::Choices), Field("usage", &chatReply::Usage)};
}

constexpr std::string_view kChatPath = "/chat/completions";

}  // namespace

base::Result<ChatResult> Client::Chat(const base::Token& tok, std::string_view model,
                                      const std::vector<Message>& messages, double temperature, int maxTokens,
                                      bool jsonMode) {
  return Chat(tok, tok, model, messages, temperature, maxTokens, jsonMode);
}

// tok governs the wait for a pacing slot and sent the transfer, so a request already under way can
// outlive tok. If tok fires during the wait and sent has not, doRequest refuses the request
// unsent.
base::Result<ChatResult> Client::Chat(const base::Token& tok, const base::Token& sent, std::string_view model,
                                      const std::vector<Message>& messages, double temperature, int maxTokens,
                                      bool jsonMode) {
  chatRequest req;
  req.Model = std::string(model);
  req.Messages = messages;
  // Zero and negative values leave the field at 0, which keeps the key out of the body.
  if (temperature > 0) req.Temperature = temperature;
  if (maxTokens > 0) req.MaxTokens = maxTokens;
  if (jsonMode) req.ResponseFormat = responseFormat{"json_object"};

  // Reads req by reference, so a second call encodes the changed request, takes its own pacing
  // slot and passes the paid gate again. The key check comes first so that a missing key is
  // reported ahead of an encoding error.
  auto send = [&]() -> base::Result<std::string> {
    if (!Configured()) return base::Fail(ErrNoKey);
    std::string body = TRY(base::json::Encode(req));
    return doRequest(tok, sent, "POST", kChatPath, &body, true);
  };
  auto reply = send();
  // Some models refuse JSON mode outright; ask once more without it.
  if (!reply && jsonMode && StatusOf(reply.error()) == 400) {
    req.ResponseFormat.reset();
    reply = send();
  }
  if (!reply) return base::Fail(reply.error());

  chatReply r = TRY(detail::decodeRecord<chatReply>(kChatPath, *reply));
  // A reply without the choices key also ends here, since the list then stays empty.
  if (r.Choices.empty()) return base::Fail(base::New("chat: 空响应"));
  const replyChoice& c = r.Choices.front();
  return ChatResult{c.Message.Content,
                    c.Message.ReasoningContent,
                    c.FinishReason,
                    r.Usage.PromptTokens,
                    r.Usage.CompletionTokens,
                    r.Usage.CompletionTokensDetails.ReasoningTokens};
}

// Needs only a reply that decodes and has a choice; the text is dropped, and max_tokens is 4.
base::Error Client::Ping(const base::Token& tok, std::string_view model) {
  auto r = Chat(tok, model, {Message{"user", "ping"}}, 0, 4, false);
  if (!r) return r.error();
  return {};
}

}  // namespace orvane
