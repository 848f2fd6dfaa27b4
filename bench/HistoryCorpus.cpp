/*
 * Builds a chat history for the benchmark, one turn per next() call, by filling Chinese sentence
 * templates from fixed pools. User and assistant turns alternate, and a request about rides,
 * flights, hotels or food stores its topic in lastTopic_, from which assistantContent() chooses
 * its template. All random choices come from one generator state, so adding or dropping a draw
 * changes the turns that follow. The clock and the turn index advance with each call, so times
 * rise and ids don't repeat.
 */
#include "HistoryCorpus.h"

#include <cstdio>

namespace vorli::bench {

namespace {

// 2024-01-01 08:00 in Singapore.
constexpr std::int64_t kFirstTurn = 1704067200;

// Place names are always preceded by a Chinese character in the templates below, so a
// place never stands alone as a full-text token.
const char* const kPlaces[] = {"首都机场T3航站楼", "浦东机场", "虹桥火车站", "国贸大厦", "西湖景区", "外滩",
                               "陆家嘴", "中关村软件园", "天河城", "春熙路", "南京东路", "三里屯", "望京SOHO",
                               "深圳北站", "白云机场", "大雁塔"};
// pick() takes a pool's length from its array type, so a new entry needs no other edit but changes
// what a given seed yields.
const char* const kCities[] = {"北京", "上海", "广州", "深圳", "杭州", "成都", "西安", "南京", "武汉", "重庆"};
// CA1831 must stay in this pool, since kFullTextQuery searches for it. The templates put a space
// on both sides of a flight number to make it a separate token.
const char* const kFlights[] = {"CA1831", "MU5101", "CZ3101", "HU7601", "MU2157", "CA1501", "ZH9101", "3U8881",
                                "CZ6412", "MF8101", "CA4112", "MU5305", "HO1252", "FM9301", "CA1405", "KN5977",
                                "CZ3539", "MU5183", "CA1858", "GS7532", "MU9191", "CA8209", "SC4651", "CZ8888",
                                "HU7182", "MU5138", "CA1519", "3U8963", "ZH8901", "CA1351"};
const char* const kHotels[] = {"全季酒店", "汉庭快捷", "亚朵酒店", "希尔顿欢朋", "如家精选", "桔子水晶", "万豪酒店",
                               "锦江之星"};
const char* const kFoods[] = {"宫保鸡丁", "麻辣烫", "兰州拉面", "黄焖鸡米饭", "小龙虾", "煎饼果子", "肠粉", "酸菜鱼",
                              "披萨", "寿司拼盘", "牛肉粉", "奶茶"};
const char* const kTimes[] = {"7点半", "8点", "9点15分", "中午12点", "下午3点", "晚上6点", "晚上9点半"};
const char* const kAscii[] = {"OK", "please", "check-in", "VIP", "Wi-Fi", "ETA", "App", "order", "thanks", "GPS"};
const char* const kFacts[] = {"我喜欢靠窗的座位", "我不喜欢香菜", "我住在上海浦东新区", "我爱好跑步和摄影",
                              "我名字是王小明", "我生日是5月20日", "我喜欢安静的房间", "我住在北京朝阳区"};

}  // namespace

HistoryCorpus::HistoryCorpus(std::uint64_t seed) : state_(seed), clock_(kFirstTurn) {}

// splitmix64: small, fast and the same everywhere.
std::uint64_t HistoryCorpus::random() {
    // The step is odd and wraps modulo 2^64, so the state visits every 64-bit value before it
    // repeats, whatever the seed. The lines below scramble only the copy in z.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Draws once per character and keeps leading zeros, so digits(12) is exactly 12 characters long.
std::string HistoryCorpus::digits(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + below(10));
    return out;
}

std::string HistoryCorpus::userContent() {
    std::string s;
    switch (below(10)) {
        case 0:
        case 1:
            lastTopic_ = "ride";
            s = std::string("帮我叫一辆车去") + pick(kPlaces) + "，" + pick(kTimes) + "出发，" + pick(kAscii) + "!";
            break;
        case 2:
            lastTopic_ = "ride";
            s = std::string("从") + pick(kPlaces) + "打车到" + pick(kPlaces) + "大概多少钱？要快车不要拼车";
            break;
        case 3:
        case 4:
            lastTopic_ = "flight";
            s = std::string("查一下 ") + pick(kFlights) + " 航班，明天从" + pick(kCities) + "飞" + pick(kCities) +
                "，还有经济舱吗";
            break;
        case 5:
            lastTopic_ = "flight";
            s = std::string("我的 ") + pick(kFlights) + " 延误了吗？订单号 " + digits(12) + "，" + pick(kAscii);
            break;
        case 6:
            lastTopic_ = "hotel";
            // below(16) gives 0 to 15, hence budgets from 200 to 950 in steps of 50.
            s = std::string("帮我在") + pick(kCities) + "找一家靠近" + pick(kPlaces) + "的" + pick(kHotels) + "，预算 " +
                std::to_string(200 + below(16) * 50) + " 元一晚，要有 Wi-Fi";
            break;
        case 7:
            lastTopic_ = "food";
            s = std::string("点一份") + pick(kFoods) + "外卖送到" + pick(kPlaces) + "，少放辣，" + pick(kAscii);
            break;
        case 8:
            lastTopic_ = "food";
            s = std::string("附近有什么好吃的") + pick(kFoods) + "？人均 " + std::to_string(30 + below(20) * 5) + " 左右";
            break;
        default:
            s = std::string(pick(kFacts)) + "，以后" + (below(2) ? "订酒店" : "叫车") + "的时候记得";
            break;
    }
    return s;
}

std::string HistoryCorpus::assistantContent() {
    char plate[16];
    // Drawn before the topic is checked, so every reply uses up this draw; moving it into the ride
    // branch would shift later turns. A draw of 42 prints as 京A00042.
    std::snprintf(plate, sizeof plate, "京A%05zu", below(100000));
    if (lastTopic_ == "ride") {
        return std::string("好的，已为您叫到快车，司机 ") + plate + " 预计 " + std::to_string(2 + below(12)) +
               " 分钟到达上车点。行程预估 " + std::to_string(15 + below(90)) + " 元，订单号 RD" + digits(10) +
               "，可在 App 里查看实时位置。";
    }
    if (lastTopic_ == "flight") {
        // One reply in four reports a delay; prices run from 600 to 1575 in steps of 25.
        return std::string("航班 ") + pick(kFlights) + " 计划 " + pick(kTimes) + "起飞，目前状态：" +
               (below(4) == 0 ? "延误约 40 分钟" : "准点") + "。经济舱余票 " + std::to_string(below(30)) +
               " 张，含税价 ¥" + std::to_string(600 + below(40) * 25) + "。需要我帮您在航空公司官网打开预订页面吗？";
    }
    if (lastTopic_ == "hotel") {
        return std::string("为您找到 3 家酒店：1. ") + pick(kHotels) + "（距离 " + std::to_string(1 + below(9)) +
               " km，¥" + std::to_string(260 + below(20) * 20) + "/晚，评分 4." + std::to_string(below(10)) + "）；2. " +
               pick(kHotels) + "（含早餐，免费取消）；3. " + pick(kHotels) +
               "（VIP 会员价）。预订和付款请在酒店页面完成。";
    }
    if (lastTopic_ == "food") {
        return std::string("附近评分较高的有：") + pick(kFoods) + "（人均 ¥" + std::to_string(25 + below(60)) +
               "，约 " + std::to_string(20 + below(30)) + " 分钟送达）和" + pick(kFoods) +
               "。已为您打开外卖页面，下单前请确认地址和口味备注。";
    }
    return "好的，我记住了，下次会按您的习惯来安排。";
}

Turn HistoryCorpus::next() {
    Turn turn;
    const bool user = (index_ % 2) == 0;
    char id[48];
    const std::uint64_t r = random();
    // Eight hex digits from the draw's upper half, four from its low 16 bits, then the index,
    // which alone keeps ids distinct within a corpus.
    std::snprintf(id, sizeof id, "msg-%08llx-%04llx-%06lld", static_cast<unsigned long long>(r >> 32),
                  static_cast<unsigned long long>(r & 0xffff), static_cast<long long>(index_));
    turn.id = id;
    turn.role = user ? "user" : "assistant";
    turn.content = user ? userContent() : assistantContent();
    // A reply follows within seconds; the next request after minutes or hours.
    clock_ += user ? static_cast<std::int64_t>(60 + below(600)) : static_cast<std::int64_t>(2 + below(20));
    turn.createdAt = clock_;
    turn.source = "portal";
    turn.sourceMessageId = "srv-" + std::to_string(1000000 + index_);
    // Raised last because the role, id and sourceMessageId above all use this turn's index,
    // starting at 0.
    ++index_;
    return turn;
}

}  // namespace vorli::bench
