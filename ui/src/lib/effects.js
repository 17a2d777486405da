// The visual-effect pages under /effects/<folder>/: each tile shows the page's
// own title (two pages share one, so the second gets a number) and what it shows.
export const EFFECTS = [
  ['AiXinTiaoDong', '3D爱心跳动', '由光点组成的跳动爱心，可拖动旋转'],
  ['BeiDouXing', '北斗星', '闪烁相连的星点'],
  ['CaiSeXianTiao', '彩色线条', '旋转交织的彩色曲线'],
  ['FangShe', '能量光圈射线', '从中心射出的彩色光点，按住鼠标加速'],
  ['GuangSuChuanSuo', '光速穿梭', '穿过光点隧道'],
  ['LiuXingYu', '流星雨粒子特效', '上下对称的流星光点'],
  ['Matrix', '黑客帝国数字矩阵', '绿色字符雨'],
  ['MatrixColor', '彩色字母矩阵', '发光的彩色字符雨'],
  ['Matrix_2', '黑客帝国数字矩阵（二）', '短促的绿色字符雨，点击全屏'],
  ['XiaYu', '炫酷下雨粒子动画特效', '落地溅起的雨滴'],
  ['XuanWo', '炫酷粒子旋涡', '旋转上升的彩色粒子'],
  ['XuanZhuanFangKuai', '方块旋转', '在旋转的线框方块间飞行'],
  ['XuanZhuanQiCaiPaoPao', '旋转七彩泡泡', '环绕中心的泡泡，鼠标可推开'],
  ['XuanZhuanXingYun', '旋转星云', '旋转的环形星云'],
  ['ZaoYinXianTiao', '噪音线条特效', '随噪声起伏的放射线条，点击变色'],
  ['ZhangYu', '乌贼交互式动画特效', '游动的乌贼，点击后跟随鼠标'],
].map(([folder, title, about]) => ({ folder, title, about, path: `/effects/${folder}/` }))
