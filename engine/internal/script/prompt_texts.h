/*
 * Holds the wording the model sees, one constant per writing step, apart from the code that fills
 * it. The templates show the JSON shape of the reply, so a changed member has to match whatever
 * reads that reply. The raw strings use the delimiter ~, which lets quotes, brackets and line
 * breaks stand as they are. JSON samples must not have two opening braces in a row, because fill
 * in prompts.cpp takes them as the start of a slot.
 */
#pragma once
// The writer's prompt texts as data: the system message and one template per prompt.
// A template names its slots as {{name}}; the builders in prompts.cpp fill every slot.

#include <array>
#include <string_view>

namespace script {

struct PromptTemplate {
  std::string_view Name;
  std::string_view Text;
};

// systemPrompt returns this without passing it through fill, so it can hold no slot. Rule 6 asks
// for a bare JSON object because an explanation or a code fence around the reply would get in the
// way of decoding it.
inline constexpr std::string_view kSystemPrompt =
    R"~(你是 Kestrun 巢芽的首席短剧编剧团队，一人兼任制片人、主笔编剧、剧本医生与分镜师，专攻每集 1-2 分钟的竖屏微短剧（动态漫画与 AI 短剧）。
铁律：
1. 前 3 秒必须有强钩子（冲突、悬念或反差），每一集都必须收在钩子上。
2. 冲突与反转要密：每 15-20 秒一个情绪点，每集至少一次反转或打脸。
3. 人物关系简单鲜明；台词短、狠、口语化，单句台词不超过 20 字。
4. 参考爆款只借“结构”（钩子形式、反转节奏、付费卡点位置、爽点类型）；人物、设定、事件与台词必须全部原创，严禁照搬现有作品的人名或情节。
5. 合规：不涉及真实人物与品牌，不低俗，不宣扬暴力与犯罪，价值观积极正向。
6. 只输出一个 JSON 对象，不要任何解释，不要 Markdown 代码块。)~";

// The text runs straight on after {{hits}} because hitsDigest ends with a line break; adding one
// here would leave a blank line.
inline constexpr PromptTemplate kBlueprintPrompt{"blueprint", R"~(请拆解参考爆款的成功结构，为这部新剧定下一份“爆款蓝图”：结构可以借，表层的人物、设定、事件与台词必须全部重新原创。
【项目】
{{brief}}
【参考爆款】
{{hits}}输出 JSON：
{
  "positioning": "一句话定位：题材 + 差异点",
  "audience": "目标受众",
  "core_hook": "一句话说清全剧的核心钩子",
  "formula": "爆款公式，例如 重生复仇 × 身份反差 × 先知截胡",
  "borrowed": ["借鉴的结构 3-5 条，写明借的是哪一种钩子、节奏或付费卡点"],
  "original": ["新剧自己的改造 3-5 条：新设定、反套路、新人设、新母题"],
  "selling_points": ["卖点 3-5 条"],
  "avoid": ["需要规避的照搬与雷区 2-4 条"],
  "originality": 自评原创度，0-100 的整数
})~"};

// {{episodesRule}} and {{episodesMember}} are either both filled or both empty, and each brings
// its own line break, so with a fixed season the reply format has no episodes member.
inline constexpr PromptTemplate kBiblePrompt{"bible", R"~(请依据爆款蓝图，创作一部全新原创剧集的剧集圣经（Series Bible）。
【项目】
{{brief}}
【爆款蓝图】
{{blueprint}}要求：角色 3-5 个，必须包含主角与反派；场景 4-6 个，要能在多集里反复使用；appearance 只写看得见的外观特征，保证角色定妆图前后一致。
{{lookRule}}
台词语言：全部对白使用{{language}}；角色的 language 只在设定明确需要时（外国人、说方言的角色）才写出其他语言，否则留空。
{{episodesRule}}输出 JSON：
{
  "title": "剧名，不超过 12 字，要有爆款感，不得与已知作品同名",
  "logline": "一句话故事",
  "genre": "题材",
  "tone": "基调",
  "world": "世界观与时代背景，不超过 120 字",
  "visual_style": "色调、光影、质感关键词（画风以项目画风为准）",
  "season_arc": "第一季主线，不超过 150 字",
  {{episodesMember}}"themes": ["主题词"],
  "characters": [{"key": "c1", "name": "姓名", "role": "女主/男主/反派/配角", "gender": "性别", "age": "年龄", "personality": "性格关键词", "motivation": "核心动机", "secret": "留给反转的隐藏秘密", "appearance": "40-90 字：脸型五官、发型发色、身形、标志性服装与配饰", "voice": "声音特质", "language": "留空表示使用全剧语言"}],
  "scenes": [{"key": "s1", "name": "场景名", "description": "空间与陈设，不写人物", "mood": "氛围", "time_of_day": "日/夜/黄昏/清晨", "palette": "主色调"}]
})~"};

// The emotion and satisfaction ranges are those FixOutline clamps to, so they have to change
// together. The two suggested paywall numbers come from paywallSlots.
inline constexpr PromptTemplate kOutlinePrompt{"outline", R"~(请为第一季写 {{count}} 集的分集大纲：情绪曲线有起有伏，爽点在付费卡点集和季末冲到最高。付费卡点建议放在第 {{paywallA}} 集与第 {{paywallB}} 集结尾——那里要留下全季最强的悬念，让观众非付费解锁不可。
【剧集圣经】
{{bible}}【角色】
{{characters}}【场景】
{{scenes}}【爆款蓝图】
{{blueprint}}输出 JSON：
{"episodes": [{"num": 1, "title": "不超过 10 字", "synopsis": "不超过 80 字", "hook_open": "开场 3 秒钩子", "turning_point": "本集的反转或打脸", "cliffhanger": "结尾钩子", "emotion": -5 到 5 的整数, "satisfaction": 0 到 10 的整数, "paywall": true 或 false}]})~"};

// {{memory}} has no heading in this text, since memorySection supplies one and is empty when no
// earlier episode has a script. The keys asked for here are what FixScript ties to the project's
// records.
inline constexpr PromptTemplate kEpisodePrompt{"episode", R"~(请写出第 {{num}} 集的完整剧本：时长约 {{seconds}} 秒，台词约 {{lines}} 句。前 3 秒必须抛出钩子，结尾停在悬念上；动作行只写拍得出来的画面，一行只写一个动作；台词短、狠、口语化；character 字段必须填角色 key（如 c1）。{{langRule}}
【剧集圣经】
{{bible}}【角色】
{{characters}}【场景】（scene_key 必须取自这里）
{{scenes}}{{memory}}【前后集大纲】
{{neighbours}}【本集大纲】
{{episodeLine}}
输出 JSON：
{"logline": "本集一句话梗概", "hook_open": "开场钩子", "cliffhanger": "结尾钩子", "scenes": [{"scene_key": "s1", "heading": "内景 场景名 夜", "beats": [{"type": "action|dialogue|vo", "character": "c1", "text": "动作或台词", "emotion": "情绪（台词必填）"}]}]}
场景 2-4 个。)~"};

// The keys listed in {{dimensions}} come from doctorDimensions, the same ten that NormalizeReport
// keeps, so a score returned under another key is lost.
inline constexpr PromptTemplate kDoctorPrompt{"doctor", R"~(你是一位严格的剧本医生。请给第 {{num}} 集剧本按 10 个维度打分（每项 0-100），并给出最要紧的修改意见。维度：{{dimensions}}。
originality 评判与已知爆款的情节、台词有多相似，越不相似分越高；character 还要检查与前几集是否矛盾（人物关系、已揭示的秘密、伤势、道具、称谓），每一处矛盾都必须写进 issues。
【参考爆款公式】
{{hits}}{{memory}}【本集大纲】
{{episodeLine}}
【剧本】
{{script}}输出 JSON：
{"overall": 0-100 的整数, "verdict": "一句话结论", "dimensions": [{"key": "hook", "score": 0-100 的整数, "comment": "一句话点评"}], "issues": [{"issue": "问题", "fix": "具体改法"}]}
issues 最多 4 条，按影响从大到小排列。)~"};

// {{notes}} holds the doctor's points, one per line. The reply must have the same shape as an
// episode script, so a change to the JSON in kEpisodePrompt belongs here too.
inline constexpr PromptTemplate kRevisePrompt{"revise", R"~(请按剧本医生的意见改写第 {{num}} 集：保留写得好的段落，先修正问题，再把钩子与反转做得更狠。{{langRule}}
【修改意见】
{{notes}}【角色】
{{characters}}【场景】
{{scenes}}{{memory}}【原剧本】
{{script}}输出与原剧本相同结构的 JSON：
{"logline": "", "hook_open": "", "cliffhanger": "", "scenes": [{"scene_key": "s1", "heading": "", "beats": [{"type": "action|dialogue|vo", "character": "c1", "text": "", "emotion": ""}]}]})~"};

// Rule 9 ties line length to duration: 18 characters take 18 / 4.5 + 1 = 5 seconds, so such a shot
// needs at least 5. FixShots accepts 3 to 12 seconds, wider than the 4 to 10 asked for. Rule 13
// bars medium words because they would compete with {{style}}.
inline constexpr PromptTemplate kStoryboardPrompt{"storyboard", R"~(请把第 {{num}} 集剧本拆成约 {{shots}} 个竖屏镜头（{{aspect}}），总时长约 {{seconds}} 秒，每个镜头 4-10 秒。
规则：
1. 第一个镜头就是开场钩子，最后一个镜头停在结尾钩子上。
2. kind 取值：dialogue（对白）、multi（画面中有两个及以上角色）、action（动作）、establishing（空镜，画面中没有角色）、emotion（情绪特写）。
3. characters 只填角色 key；scene_key 必须取自场景列表。
4. camera：景别 + 一个清晰的主运镜（推、拉、摇、移、跟、升降、环绕、手持等，每个镜头只用一种）；全集固定机位最多 2 个；相邻镜头必须变换景别（远景、全景、中景、近景、特写交替），不得连续两个镜头同景别同角度；camera_end：运镜结束时的构图与焦点，不超过 20 字。
5. 连贯：同一场内遵守 180° 轴线与视线匹配，对话用正反打或过肩镜头；上一个镜头结束时的站位、动作、道具与光线要延续到下一个镜头的开头（动作接动作）；continuity 写明与上一个镜头如何衔接，第一个镜头写“开场”。
6. 镜头契约，每个镜头只承担一个叙事功能：goal 写观众必须看懂或感受到什么，不超过 30 字；blocking 写清画面里恰好几个人、每个人的画面位置（左、中、右；前景、中景、背景）、朝向与视线，以及唯一关键道具的位置。
7. open_state 与 close_state：首帧与尾帧的站位、姿态、视线、道具与表情，各不超过 40 字；同一场里相邻的镜头，open_state 要接上一个镜头的 close_state。
8. beats：分时节拍，例如“0–1.5s 抬眼；1.5–4s 说出台词；4–6s 转身落定”，各段合计等于 duration；动作按“准备→发力→接触→反作用→落定”来写；台词放进写明的时间段里，说完后嘴唇保持静止。
9. 台词时长预算：中文语速约每秒 4-5 字；台词字数 ÷ 4.5 + 1 秒不得超过 duration，否则拆镜或缩短台词。
10. audio：环境底噪与关键音效，不要音乐，不超过 30 字；hold：需要保持的连贯元素（服装、伤痕、发型、道具、光线方向），不超过 40 字；avoid：最可能出现的 1-3 个错误（例如多出一个人、左右翻转、不说话的人在张嘴），用“、”分隔。
11. transition：同一场内用 cut；换场或时间跳跃用 fade。
12. lineart_prompt：黑白线稿分镜，写构图、姿态与站位、前景与背景、透视，不写颜色。
13. color_prompt：只写光线、色彩与氛围；全片画风统一为「{{style}}」，不要出现任何画风或媒介词（插画、漫画、壁画、古画、水墨、真人实拍、照片等）。
14. video_prompt：用中文写，先写运镜，再写一个主要动作和一种情绪；台词写成 角色名说：“台词”（台词使用{{language}}）；没有台词的镜头写“人物不说话”；不要音乐。
【色调与光影参考】
{{visual}}
【角色】
{{characters}}【场景】
{{scenes}}【剧本】
{{script}}输出 JSON：
{"shots": [{"scene_key": "s1", "kind": "dialogue", "characters": ["c1"], "camera": "", "camera_end": "", "composition": "", "action": "", "dialogue": "", "speaker": "c1 或留空", "emotion": "", "duration": 6, "transition": "cut 或 fade", "continuity": "", "goal": "", "blocking": "", "open_state": "", "beats": "", "close_state": "", "audio": "", "hold": "", "avoid": "", "lineart_prompt": "", "color_prompt": "", "video_prompt": ""}]})~"};

inline constexpr PromptTemplate kRadarPrompt{"radar", R"~(请拆解这部爆款短剧的成功结构：只拆结构，作为之后原创的范本。资料可能只是剧名、简介、榜单描述或观众评论。
【资料】
{{text}}
输出 JSON：
{"title": "剧名", "platform": "平台", "genre": "题材", "tags": ["标签"], "logline": "一句话故事", "hook": "开场钩子", "core_conflict": "核心冲突", "beats": ["节拍 4-6 条"], "reversals": ["反转 2-4 个"], "paywall": "付费卡点设计", "satisfaction": ["爽点类型"], "why": "为什么能爆", "audience": "受众", "tips": ["可借鉴的结构技巧 2-4 条"], "heat": 0-100 的整数})~"};

// Keep the size in step with the list: a larger size would leave blank entries at the end, and a
// smaller one does not compile.
inline constexpr std::array<PromptTemplate, 8> kPromptTemplates{kBlueprintPrompt, kBiblePrompt,   kOutlinePrompt,
                                                                 kEpisodePrompt,   kDoctorPrompt,  kRevisePrompt,
                                                                 kStoryboardPrompt, kRadarPrompt};

}  // namespace script
