// The visual-effect pages under /effects/<folder>/.
export const EFFECTS = [
  ['AiXinTiaoDong', '3D爱心跳动'],
  ['BeiDouXing', '北斗星'],
  ['CaiSeXianTiao', '彩色线条'],
  ['FangShe', '能量光圈射线'],
  ['GuangSuChuanSuo', '光速穿梭'],
  ['LiuXingYu', '流星雨粒子特效'],
  ['Matrix', '黑客帝国数字矩阵'],
  ['MatrixColor', '彩色字母矩阵'],
  ['Matrix_2', '黑客帝国数字矩阵'],
  ['XiaYu', '炫酷下雨粒子动画特效'],
  ['XuanWo', '炫酷粒子旋涡'],
  ['XuanZhuanFangKuai', '方块旋转'],
  ['XuanZhuanQiCaiPaoPao', '旋转七彩泡泡'],
  ['XuanZhuanXingYun', '旋转星云'],
  ['ZaoYinXianTiao', '噪音线条特效'],
  ['ZhangYu', '乌贼交互式动画特效'],
].map(([folder, title]) => ({ folder, title, path: `/effects/${folder}/` }))
