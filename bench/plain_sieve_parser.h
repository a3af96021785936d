/* plain_sieve_parser.h - the least plain C++ compile of a Sieve-style filter, the reference of
 * the filter benches: one pass of a tokenizer (identifiers, :tags, numbers with K/M/G, quoted
 * strings with backslash escapes, '#' comments and punctuation) feeding a recursive descent over
 * commands, tests, test lists, string lists and blocks, which builds a tree of nodes in one
 * std::vector. No name is checked and nothing is evaluated.
 *
 *   plain_sieve_compile(text)  the number of nodes built, -1 on a syntax error.
 */
#ifndef ORVE_BENCH_PLAIN_SIEVE_PARSER_H
#define ORVE_BENCH_PLAIN_SIEVE_PARSER_H

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bench_plain {

struct sieve_node {
    int kind; // 0 command, 1 test, 2 argument, 3 string
    int parent;
    std::string text;
};

class sieve_parser {
  public:
    explicit sieve_parser(std::string_view t) : s_(t) {}
    long run() {
        next();
        while (tok_ != end_tok)
            if (!command(-1)) return -1;
        return static_cast<long>(nodes_.size());
    }

  private:
    enum token { end_tok, word_tok, tag_tok, number_tok, string_tok, punct_tok, bad_tok };
    std::string_view s_;
    size_t at_ = 0;
    token tok_ = end_tok;
    std::string text_;
    std::vector<sieve_node> nodes_;

    void next() {
        for (;;) {
            while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
            if (at_ < s_.size() && s_[at_] == '#') {
                while (at_ < s_.size() && s_[at_] != '\n') ++at_;
                continue;
            }
            break;
        }
        text_.clear();
        if (at_ >= s_.size()) {
            tok_ = end_tok;
            return;
        }
        const char c = s_[at_];
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':') {
            tok_ = c == ':' ? tag_tok : word_tok;
            do text_ += s_[at_++];
            while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '_'));
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            tok_ = number_tok;
            while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) text_ += s_[at_++];
            if (at_ < s_.size() && std::strchr("KkMmGg", s_[at_]) != nullptr) text_ += s_[at_++];
        } else if (c == '"') {
            tok_ = string_tok;
            for (++at_; at_ < s_.size() && s_[at_] != '"'; ++at_) {
                if (s_[at_] == '\\' && at_ + 1 < s_.size()) ++at_;
                text_ += s_[at_];
            }
            if (at_ >= s_.size()) tok_ = bad_tok;
            else ++at_;
        } else {
            tok_ = punct_tok;
            text_ += s_[at_++];
        }
    }
    bool punct(char c) const { return tok_ == punct_tok && text_[0] == c; }
    int add(int kind, int parent) {
        nodes_.push_back({kind, parent, text_});
        return static_cast<int>(nodes_.size()) - 1;
    }
    bool string_list(int parent) {
        if (tok_ == string_tok) {
            add(3, parent);
            next();
            return true;
        }
        if (!punct('[')) return false;
        do {
            next();
            if (tok_ != string_tok) return false;
            add(3, parent);
            next();
        } while (punct(','));
        if (!punct(']')) return false;
        next();
        return true;
    }
    bool arguments(int parent) {
        for (;;) {
            if (tok_ == tag_tok || tok_ == number_tok) {
                add(2, parent);
                next();
            } else if (tok_ == string_tok || punct('[')) {
                if (!string_list(parent)) return false;
            } else {
                return true;
            }
        }
    }
    bool test(int parent) {
        if (tok_ != word_tok) return false;
        const int me = add(1, parent);
        next();
        if (!arguments(me)) return false;
        if (punct('(')) {
            do {
                next();
                if (!test(me)) return false;
            } while (punct(','));
            if (!punct(')')) return false;
            next();
        } else if (tok_ == word_tok) {
            return test(me);
        }
        return true;
    }
    bool command(int parent) {
        if (tok_ != word_tok) return false;
        const int me = add(0, parent);
        next();
        if (!arguments(me)) return false;
        if (tok_ == word_tok && !test(me)) return false;
        // An assignment of the extended syntax ("x = x + 1"): words, numbers and operators.
        while (punct('=') || punct('+') || punct('-') || tok_ == number_tok || tok_ == word_tok) {
            add(2, me);
            next();
        }
        if (punct(';')) {
            next();
            return true;
        }
        if (!punct('{')) return false;
        next();
        while (!punct('}'))
            if (tok_ == end_tok || !command(me)) return false;
        next();
        return true;
    }
};

inline long plain_sieve_compile(std::string_view text) { return sieve_parser(text).run(); }

} // namespace bench_plain

#endif
